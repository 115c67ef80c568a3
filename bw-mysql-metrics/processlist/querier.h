#pragma once
// The small statements a processlist pass runs besides the list itself (lock
// waits, transactions, socket addresses): the statement's whole text in, all
// of its rows out as nullable texts. The collector runs them on the server;
// tests answer them from tables.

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

class Querier {
 public:
  virtual ~Querier() = default;
  // sql is complete (comment tag included); errors keep the server's number.
  virtual Result<std::vector<Cells>> Query(const std::string& sql) = 0;
};

// Runs the statements on a pool; they end when stop fires. db and stop
// must outlive the querier.
class SQLQuerier final : public Querier {
 public:
  SQLQuerier(sqldb::DB& db, const chan::Signal& stop) : db_(db), stop_(stop) {}
  Result<std::vector<Cells>> Query(const std::string& sql) override;

 private:
  sqldb::DB& db_;
  const chan::Signal& stop_;
};

// Reads the first out.size() cells of row as identifiers: a whole decimal
// number above 0 as it is, NULL, 0 and negative numbers as 0. False when the
// row is shorter or a cell holds anything else (the row is unreadable).
bool ReadIDs(const Cells& row, std::span<uint64_t> out);

}  // namespace bw::bw_mysql_metrics::processlist
