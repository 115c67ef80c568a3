#pragma once
// The small statements a processlist pass runs besides the list itself (lock
// waits, transactions, socket addresses): the statement's whole text in, all
// of its rows out as nullable texts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chan/signal.h"
#include "errors/errors.h"
#include "sqldb/db.h"

namespace bw::bw_mysql_metrics::processlist {

using Cells = std::vector<std::optional<std::string>>;

// Runs sql (complete, comment tag included) on db and reads all of its
// rows; errors keep the server's number. Ends when stop fires.
Result<std::vector<Cells>> QueryCells(sqldb::DB& db, const chan::Signal& stop, const std::string& sql);

// Reads the first out.size() cells of row as identifiers: a whole decimal
// number above 0 as it is, NULL, 0 and negative numbers as 0. False when the
// row is shorter or a cell holds anything else (the row is unreadable).
bool ReadIDs(const Cells& row, std::span<uint64_t> out);

}  // namespace bw::bw_mysql_metrics::processlist
