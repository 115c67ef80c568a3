/*
 * Converts result cells into typed values and runs Rows over one of two sources: a buffered
 * MYSQL_RES read in place, or cells held in memory one row after another. Next and Cell use the
 * library result whenever one is set, and the in-memory cells only otherwise. Each failed
 * conversion becomes a ScanError that names the column index. ReadAll copies rows out into a
 * ResultTable, and RowsOf turns a table back into in-memory Rows.
 */
#include "sqldb/rows.h"

#include <cmath>

#include "sqldb/errors.h"
#include "text/number.h"

namespace bw::sqldb {
namespace internal {

namespace {
Error nullError(size_t column, std::string_view type) {
  return ScanError(column, "converting NULL to " + std::string(type) + " is unsupported");
}
}  // namespace

Status scanCell(std::optional<std::string_view> cell, size_t column, std::string& out) {
  // NULL reaches here only for a destination that is not optional; the std::optional overload in
  // the header handles NULL before calling this.
  if (!cell) return Fail(nullError(column, "string"));
  out.assign(cell->data(), cell->size());
  return Ok();
}

// The view points into the current row's storage and is valid only until Next.
Status scanCell(std::optional<std::string_view> cell, size_t column, std::string_view& out) {
  if (!cell) return Fail(nullError(column, "string"));
  out = *cell;
  return Ok();
}

Status scanCell(std::optional<std::string_view> cell, size_t column, bool& out) {
  if (!cell) return Fail(nullError(column, "bool"));
  int64_t v = 0;
  // Any 64-bit integer text is accepted and every nonzero value is true: "2" gives true, while
  // "true" fails with invalid syntax.
  if (auto s = scanInt(cell, column, v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()); !s) {
    return s;
  }
  out = v != 0;
  return Ok();
}

Status scanCell(std::optional<std::string_view> cell, size_t column, double& out) {
  if (!cell) return Fail(nullError(column, "float64"));
  auto v = text::ParseNumber<double>(*cell);
  if (!v) return Fail(ScanError(column, "converting \"" + std::string(*cell) + "\" to float64: invalid syntax"));
  out = *v;
  return Ok();
}

Status scanCell(std::optional<std::string_view> cell, size_t column, Time& out) {
  if (!cell) return Fail(nullError(column, "time"));
  auto t = ParseTime(*cell);
  // The time parser's own text follows the column prefix.
  if (!t) return Fail(ScanError(column, t.error().Text()));
  out = *t;
  return Ok();
}

Status scanInt(std::optional<std::string_view> cell, size_t column, int64_t& out, int64_t lo, int64_t hi) {
  if (!cell) return Fail(nullError(column, "int"));
  int64_t v = 0;
  // Base 10; from_chars accepts a leading minus sign but no plus sign and no whitespace.
  auto [p, ec] = std::from_chars(cell->data(), cell->data() + cell->size(), v);
  // The end-pointer check rejects trailing text: "12abc" parses as 12 and still fails with invalid
  // syntax. The range check fits narrower types: "200" into int8_t parses, then exceeds 127 and
  // reports value out of range.
  if (ec != std::errc() || p != cell->data() + cell->size() || v < lo || v > hi) {
    return Fail(ScanError(column, "converting \"" + std::string(*cell) + "\" to int: " +
                                      (ec == std::errc::result_out_of_range || v < lo || v > hi ? "value out of range"
                                                                                               : "invalid syntax")));
  }
  out = v;
  return Ok();
}

Status scanUint(std::optional<std::string_view> cell, size_t column, uint64_t& out, uint64_t hi) {
  if (!cell) return Fail(nullError(column, "uint"));
  uint64_t v = 0;
  // For an unsigned target from_chars does not accept a minus sign, so "-1" fails with invalid
  // syntax rather than out of range.
  auto [p, ec] = std::from_chars(cell->data(), cell->data() + cell->size(), v);
  if (ec != std::errc() || p != cell->data() + cell->size() || v > hi) {
    return Fail(ScanError(column, "converting \"" + std::string(*cell) + "\" to uint: " +
                                      (ec == std::errc::result_out_of_range || v > hi ? "value out of range"
                                                                                      : "invalid syntax")));
  }
  out = v;
  return Ok();
}

}  // namespace internal

Rows::Rows(std::vector<std::string> columns, std::vector<std::optional<std::string>> cells)
    : columns_(std::move(columns)), cells_(std::move(cells)) {
  // A trailing partial row is dropped: 3 columns and 7 cells give 2 rows, and cells_ is cut to 6.
  // With no columns there are no rows and every cell is cleared.
  owned_rows_ = columns_.empty() ? 0 : cells_.size() / columns_.size();
  cells_.resize(owned_rows_ * columns_.size());
}

// Nulling the source's result pointer keeps its destructor from freeing the same result a second
// time.
Rows::Rows(Rows&& o) noexcept
    : columns_(std::move(o.columns_)),
      res_(std::exchange(o.res_, nullptr)),
      row_(std::exchange(o.row_, nullptr)),
      lengths_(std::exchange(o.lengths_, nullptr)),
      cells_(std::move(o.cells_)),
      owned_rows_(std::exchange(o.owned_rows_, 0)),
      next_(std::exchange(o.next_, 0)),
      on_row_(std::exchange(o.on_row_, false)) {}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // The current result is freed before the other one's is taken over.
    Close();
    columns_ = std::move(o.columns_);
    res_ = std::exchange(o.res_, nullptr);
    row_ = std::exchange(o.row_, nullptr);
    lengths_ = std::exchange(o.lengths_, nullptr);
    cells_ = std::move(o.cells_);
    owned_rows_ = std::exchange(o.owned_rows_, 0);
    next_ = std::exchange(o.next_, 0);
    on_row_ = std::exchange(o.on_row_, false);
  }
  return *this;
}

Rows::~Rows() { Close(); }

void Rows::setResult(MYSQL_RES* res) {
  res_ = res;
  if (res == nullptr) return;
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* f = mysql_fetch_fields(res);
  columns_.reserve(n);
  // Names are copied with their lengths, so Columns stays valid after the result is freed.
  for (unsigned i = 0; i < n; ++i) columns_.emplace_back(f[i].name, f[i].name_length);
}

bool Rows::Next() {
  if (res_ != nullptr) {
    row_ = mysql_fetch_row(res_);
    if (row_ == nullptr) {
      on_row_ = false;
      return false;
    }
    lengths_ = mysql_fetch_lengths(res_);
    on_row_ = true;
    return true;
  }
  if (next_ < owned_rows_) {
    // next_ counts the rows handed out, so the current row is next_ - 1.
    ++next_;
    on_row_ = true;
    return true;
  }
  on_row_ = false;
  return false;
}

std::optional<std::string_view> Rows::ownedCell(size_t i) const {
  // Reached only through Cell after on_row_ is set, so next_ is at least 1. With 2 columns, row 2
  // and column 1, the index is 1*2+1 = 3.
  const auto& c = cells_[(next_ - 1) * columns_.size() + i];
  if (!c) return std::nullopt;
  return std::string_view(*c);
}

uint64_t Rows::RowCount() const { return res_ != nullptr ? mysql_num_rows(res_) : owned_rows_; }

// Only the library-side state and the current-row flag are cleared; columns, in-memory cells and
// next_ stay as they are.
void Rows::Close() {
  if (res_ != nullptr) mysql_free_result(res_);
  res_ = nullptr;
  row_ = nullptr;
  lengths_ = nullptr;
  on_row_ = false;
}

Error Row::kNoRowsError() { return Error(kNoRows); }

// Starts at the current position, so rows already consumed are left out. Each cell is copied, so
// the table does not depend on rows.
ResultTable ReadAll(Rows& rows) {
  ResultTable t;
  t.columns = rows.Columns();
  while (rows.Next()) {
    auto& cells = t.rows.emplace_back();
    cells.reserve(t.columns.size());
    for (size_t i = 0; i < t.columns.size(); ++i) {
      auto c = rows.Cell(i);
      cells.push_back(c ? std::optional<std::string>(std::string(*c)) : std::nullopt);
    }
  }
  return t;
}

Rows RowsOf(ResultTable table) {
  std::vector<std::optional<std::string>> cells;
  cells.reserve(table.rows.size() * table.columns.size());
  for (auto& row : table.rows) {
    // The constructor needs a fixed width: with 2 columns, a row of 3 loses its last cell and a
    // row of 1 gains a NULL.
    row.resize(table.columns.size());
    cells.insert(cells.end(), std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
  }
  return Rows(std::move(table.columns), std::move(cells));
}

}  // namespace bw::sqldb
