/*
 * Runs one complete statement and copies every row into owned, nullable strings, so the caller can
 * keep the rows after the result is gone. It also parses the leading cells of such a row as
 * unsigned identifiers.
 */
#include "bw-mysql-metrics/processlist/querier.h"
#include "text/number.h"


namespace bw::bw_mysql_metrics::processlist {

Result<std::vector<Cells>> QueryCells(sqldb::DB& db, const chan::Signal& stop, const std::string& sql) {
  auto rows = db.Query(stop, sql);
  if (!rows) return Fail(rows.error());
  std::vector<Cells> out;
  out.reserve(static_cast<size_t>(rows->RowCount()));
  while (rows->Next()) {
    Cells row;
    row.reserve(rows->ColumnCount());
    for (size_t i = 0; i < rows->ColumnCount(); ++i) {
      auto c = rows->Cell(i);
      row.push_back(c ? std::optional<std::string>(*c) : std::nullopt);
    }
    out.push_back(std::move(row));
  }
  return out;
}

bool ReadIDs(const Cells& row, std::span<uint64_t> out) {
  if (row.size() < out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    // Each slot is zeroed first, so a NULL or negative cell leaves 0 there. A false return can
    // still leave the slots before the bad cell filled.
    out[i] = 0;
    if (!row[i]) continue;
    std::string_view s = *row[i];
    // A minus sign is stripped and the digits are still parsed, so "-5" is read but stored as 0,
    // and "-x" makes the row unreadable.
    const bool negative = s.starts_with('-');
    if (negative) s.remove_prefix(1);
    auto v = text::ParseNumber<uint64_t>(s);
    if (!v) return false;
    if (!negative) out[i] = *v;
  }
  return true;
}

}  // namespace bw::bw_mysql_metrics::processlist
