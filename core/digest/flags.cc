#include "core/digest/flags.h"

#include <utility>

namespace bw::core::digest {

std::string SqlDigestFlags::String() const {
  // Only these bits have printed names, and they print in this order (not
  // in bit order: strip_insert_columns comes before the update bits).
  static constexpr std::pair<SqlDigestFlags, const char*> kNames[] = {
      {kMysql, "mysql"},
      {kPgsql, "pgsql"},
      {kCstar, "cstar"},
      {kAnsiQuotes, "ansi_quotes"},
      {kStripSelectColumns, "strip_select_columns"},
      {kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
      {kStripInsertColumns, "strip_insert_columns"},
      {kStripUpdateColumns, "strip_update_columns"},
      {kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
      {kStripSelectTablesAlways, "strip_select_tables_always"},
      {kStripSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
      {kTruncateMultiStmt, "truncate_multi_stmt"},
  };
  std::string out;
  for (const auto& [flag, name] : kNames) {
    if (!Has(flag)) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out;
}

}  // namespace bw::core::digest
