#pragma once
// The rows of one result set, read into memory when the statement ran.
//
//   auto rows = db->Query(stop, "SHOW GLOBAL STATUS");
//   if (!rows) return rows.error();
//   std::string name, value;
//   while (rows->Next()) {
//     if (auto s = rows->Scan(name, value); !s) return s.error();
//   }
//
// Scan converts the current row's cells in column order into the given
// destinations: std::string, std::string_view (valid until Next), signed and
// unsigned integers, double, bool, Time (DATE, DATETIME, TIMESTAMP) and
// std::optional of any of them for columns that may be NULL. A NULL into a
// destination that is not optional, a number that does not fit, or a
// wrong number of destinations is an error naming the column.
//
// A Rows holds no connection: the statement's whole result set is read into
// memory before the call that ran it returns, and the connection goes back
// to the pool then. So a caller may keep its rows while it runs other
// statements, or waits for another task that does, on a pool of any size.
// It may outlive the DB it came from. One thread at a time.
//
// A session that is not the client library's (session.h) hands its rows
// over as cells held in memory.

#include <mysql.h>

#include <charconv>
#include <limits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors/errors.h"
#include "sqldb/table.h"
#include "sqldb/values.h"

namespace bw::sqldb {

class Conn;
namespace internal {
// Converts one cell; column names the column in error texts.
Status scanCell(std::optional<std::string_view> cell, size_t column, std::string& out);
Status scanCell(std::optional<std::string_view> cell, size_t column, std::string_view& out);
Status scanCell(std::optional<std::string_view> cell, size_t column, bool& out);
Status scanCell(std::optional<std::string_view> cell, size_t column, double& out);
Status scanCell(std::optional<std::string_view> cell, size_t column, Time& out);
Status scanInt(std::optional<std::string_view> cell, size_t column, int64_t& out, int64_t lo, int64_t hi);
Status scanUint(std::optional<std::string_view> cell, size_t column, uint64_t& out, uint64_t hi);

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Status scanCell(std::optional<std::string_view> cell, size_t column, T& out) {
  if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    if (auto s = scanInt(cell, column, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()); !s) return s;
    out = static_cast<T>(v);
  } else {
    uint64_t v = 0;
    if (auto s = scanUint(cell, column, v, std::numeric_limits<T>::max()); !s) return s;
    out = static_cast<T>(v);
  }
  return Ok();
}

template <typename T>
Status scanCell(std::optional<std::string_view> cell, size_t column, std::optional<T>& out) {
  if (!cell) {
    out.reset();
    return Ok();
  }
  T v{};
  if (auto s = scanCell(cell, column, v); !s) return s;
  out = std::move(v);
  return Ok();
}
}  // namespace internal

class Rows {
 public:
  Rows() = default;
  // Rows held in memory: cells holds the rows one after the other, each
  // with one cell per column (nullopt for NULL).
  Rows(std::vector<std::string> columns, std::vector<std::optional<std::string>> cells);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Moves to the next row; false after the last one.
  bool Next();
  // Column names of the result (empty for a statement without result set).
  const std::vector<std::string>& Columns() const { return columns_; }
  size_t ColumnCount() const { return columns_.size(); }
  // The cell of column i in the current row; nullopt for NULL. Inline: a
  // reader calls it for every cell.
  std::optional<std::string_view> Cell(size_t i) const {
    if (!on_row_ || i >= columns_.size()) return std::nullopt;
    if (res_ != nullptr) {
      if (row_[i] == nullptr) return std::nullopt;
      return std::string_view(row_[i], lengths_[i]);
    }
    return ownedCell(i);
  }
  // The number of rows in the result.
  uint64_t RowCount() const;

  template <typename... T>
  Status Scan(T&... dest) const {
    if (sizeof...(T) != columns_.size()) {
      return Fail("sql: expected " + std::to_string(columns_.size()) + " destination arguments in Scan, not " +
                  std::to_string(sizeof...(T)));
    }
    if (!on_row_) return Fail("sql: Scan called without calling Next");
    Status st = Ok();
    size_t i = 0;
    ((st ? (st = internal::scanCell(Cell(i), i, dest), ++i, 0) : 0), ...);
    return st;
  }

  // Frees the result. Also done by the destructor.
  void Close();

 private:
  friend class Conn;
  void setResult(MYSQL_RES* res);
  std::optional<std::string_view> ownedCell(size_t i) const;

  std::vector<std::string> columns_;
  // Text protocol: the library's buffered result, read in place.
  MYSQL_RES* res_ = nullptr;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  // Prepared statements: cells copied out, row by row.
  std::vector<std::optional<std::string>> cells_;
  size_t owned_rows_ = 0;
  size_t next_ = 0;
  bool on_row_ = false;
};

// The single row of QueryRow: its error (kNoRows when there was none) or
// the first row of the result.
class Row {
 public:
  explicit Row(Error e) : err_(std::move(e)) {}
  explicit Row(Rows rows) : rows_(std::move(rows)) {}

  template <typename... T>
  Status Scan(T&... dest) {
    if (err_) return Fail(*err_);
    if (!rows_.Next()) return Fail(kNoRowsError());
    auto s = rows_.Scan(dest...);
    rows_.Close();
    return s;
  }
  const std::optional<Error>& Err() const { return err_; }

 private:
  static Error kNoRowsError();
  std::optional<Error> err_;
  Rows rows_;
};

// Reads every remaining row of rows into a table.
ResultTable ReadAll(Rows& rows);
// The other way: a table (a captured result) as rows held in memory, read
// as a statement's would be. A row of another width than the columns is
// cut or filled with NULLs.
Rows RowsOf(ResultTable table);

}  // namespace bw::sqldb
