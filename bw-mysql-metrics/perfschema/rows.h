#pragma once
// The rows the performance_schema readers parse, from the server or from a
// captured result, and the exact number forms they read: counters as
// unsigned 64-bit integers, the poll's divided times as fixed-point
// picoseconds. Nothing here talks to the server. Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/errors.h"
#include "sqldb/rows.h"
#include "sqldb/table.h"

namespace bw::bw_mysql_metrics::perfschema {

// One row at a time.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Moves to the next row; false after the last.
  virtual bool Next() = 0;
  virtual size_t ColumnCount() const = 0;
  // Cell i of the current row; nullopt for NULL.
  virtual std::optional<std::string_view> Cell(size_t i) const = 0;
};

// The rows of a statement as read.
class SQLRows final : public RowSource {
 public:
  explicit SQLRows(sqldb::Rows& rows) : rows_(rows) {}
  bool Next() override { return rows_.Next(); }
  size_t ColumnCount() const override { return rows_.ColumnCount(); }
  std::optional<std::string_view> Cell(size_t i) const override { return rows_.Cell(i); }

 private:
  sqldb::Rows& rows_;
};

// A captured result (tests, benchmarks).
class TableRows final : public RowSource {
 public:
  explicit TableRows(const sqldb::ResultTable& t) : t_(t) {}
  bool Next() override { return ++at_ <= t_.rows.size(); }
  size_t ColumnCount() const override { return t_.columns.size(); }
  std::optional<std::string_view> Cell(size_t i) const override {
    const auto& c = t_.rows[at_ - 1].at(i);
    if (!c) return std::nullopt;
    return std::string_view(*c);
  }

 private:
  const sqldb::ResultTable& t_;
  size_t at_ = 0;
};

// A non-negative decimal integer that fits 64 bits; anything else
// (a sign, a fraction, an exponent, overflow) is an error.
Result<uint64_t> parseUint64(std::string_view text);
// A non-negative decimal number with up to 6 fractional digits taken (more
// are cut), as an integer of millionths: "1234.5678" gives 1234567800. The
// poll divides picosecond timers by 10^6, so its microseconds come back as
// exact picoseconds. Overflow is an error.
Result<uint64_t> parseMillionths(std::string_view text);

}  // namespace bw::bw_mysql_metrics::perfschema
