/*
 * Matches result column names to the nine processlist columns, ignoring letter case and a
 * PROCESSLIST_ prefix, and parses the number cells. MapColumns builds the ColumnMap once per
 * result. The header's ReadRow then uses that map to fetch each cell by position and passes ID,
 * TIME and THREAD_ID through readNumber.
 */
#include "bw-mysql-metrics/processlist/row.h"
#include "text/number.h"

#include <cmath>

namespace bw::bw_mysql_metrics::processlist {

namespace {

// The order must match the Column enum, since an index here is cast to Column and error texts
// index this array by Column.
constexpr std::array<std::string_view, kColumnCount> kNames = {"ID",   "USER",  "HOST", "DB",       "COMMAND",
                                                               "TIME", "STATE", "INFO", "THREAD_ID"};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    // Only the first argument is folded to upper case, so the second must already be upper case,
    // as kNames and the prefix are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return true;
}

// The column a result name stands for, kColumnCount for none.
Column columnOf(std::string_view name) {
  // "PROCESSLIST_ID" becomes "ID". The size check keeps a bare "PROCESSLIST_" from being stripped
  // to an empty name.
  if (!equalFold(name, "THREAD_ID") && name.size() > 12 && equalFold(name.substr(0, 12), "PROCESSLIST_")) {
    name.remove_prefix(12);
  }
  for (size_t c = 0; c < kColumnCount; ++c) {
    if (equalFold(name, kNames[c])) return static_cast<Column>(c);
  }
  return kColumnCount;
}

}  // namespace

Result<ColumnMap> MapColumns(const std::vector<std::string>& names, bool readThreadID) {
  ColumnMap m;
  m.at.fill(ColumnMap::kAbsent);
  for (size_t i = 0; i < names.size(); ++i) {
    const Column c = columnOf(names[i]);
    // The first column with a given name wins, and later duplicates are skipped.
    if (c == kColumnCount || m.at[c] != ColumnMap::kAbsent) continue;
    if (c == kThreadID && !readThreadID) continue;
    m.at[c] = i;
  }
  // Only the eight columns before kThreadID are required. They are checked in enum order, so the
  // error names the earliest one missing.
  for (size_t c = 0; c < kThreadID; ++c) {
    if (m.at[c] == ColumnMap::kAbsent) return Fail("processlist: the result has no column " + std::string(kNames[c]));
  }
  return m;
}

namespace internal {

Status readNumber(std::optional<std::string_view> cell, Column c, std::optional<double>& out) {
  if (!cell) {
    out.reset();
    return Ok();
  }
  auto v = text::ParseNumber<double>(*cell);
  // Infinities and NaN are rejected like non-numbers, and the quoted cell is cut to 64 characters.
  if (!v || !std::isfinite(*v)) {
    return Fail("processlist: column " + std::string(kNames[c]) + ": not a number: " +
                std::string(cell->substr(0, 64)));
  }
  out = *v;
  return Ok();
}

}  // namespace internal

}  // namespace bw::bw_mysql_metrics::processlist
