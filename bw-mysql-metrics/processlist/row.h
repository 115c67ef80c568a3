#pragma once
// One row of the server's list of client connections, as the three reading
// methods return it, read into nullable values.
//
// Columns are found by name, not position: the performance_schema form names
// them PROCESSLIST_ID ... PROCESSLIST_INFO (and THREAD_ID), information_schema
// ID ... INFO, SHOW FULL PROCESSLIST Id, User, Host, db, Command, Time, State,
// Info, and MariaDB's SHOW adds Progress after them. Any column not listed is
// ignored.
//
// Pure functions; any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace bw::bw_mysql_metrics::processlist {

enum Column : size_t { kID, kUser, kHost, kDB, kCommand, kTime, kState, kInfo, kThreadID, kColumnCount };

// The position of each column in the result; kAbsent for THREAD_ID when it
// is not read.
struct ColumnMap {
  static constexpr size_t kAbsent = static_cast<size_t>(-1);
  std::array<size_t, kColumnCount> at{};
};

// Maps the result's column names. THREAD_ID is taken only when readThreadID
// (the nine-column performance_schema form); otherwise it stays absent even
// when a column of that name exists. Fails naming the first of the eight
// processlist columns that is missing.
Result<ColumnMap> MapColumns(const std::vector<std::string>& names, bool readThreadID);

// The values of one row. Texts point into the result's current row and stay
// valid until the result moves on.
struct Row {
  std::optional<double> id;
  std::optional<std::string_view> user;
  std::optional<std::string_view> host;
  std::optional<std::string_view> db;
  std::optional<std::string_view> command;
  std::optional<double> time;
  std::optional<std::string_view> state;
  std::optional<std::string_view> info;
  std::optional<double> threadID;
};

// Reads the current row of rows (anything with Cell(i) giving
// std::optional<std::string_view>, as sqldb::Rows does). A number column
// holding anything but a decimal number is an error naming the column.
template <typename Rows>
Result<Row> ReadRow(const ColumnMap& m, const Rows& rows);

namespace internal {
Status readNumber(std::optional<std::string_view> cell, Column c, std::optional<double>& out);
}  // namespace internal

template <typename Rows>
Result<Row> ReadRow(const ColumnMap& m, const Rows& rows) {
  Row r;
  auto text = [&](Column c) { return rows.Cell(m.at[c]); };
  if (auto s = internal::readNumber(text(kID), kID, r.id); !s) return Fail(s.error());
  r.user = text(kUser);
  r.host = text(kHost);
  r.db = text(kDB);
  r.command = text(kCommand);
  if (auto s = internal::readNumber(text(kTime), kTime, r.time); !s) return Fail(s.error());
  r.state = text(kState);
  r.info = text(kInfo);
  if (m.at[kThreadID] != ColumnMap::kAbsent) {
    if (auto s = internal::readNumber(text(kThreadID), kThreadID, r.threadID); !s) return Fail(s.error());
  }
  return r;
}

}  // namespace bw::bw_mysql_metrics::processlist
