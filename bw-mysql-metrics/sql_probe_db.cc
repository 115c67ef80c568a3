/*
 * Implements ProbeDB over an sqldb::DB, running every statement with the stop signal held at
 * construction, so each one ends when that fires. Text is a one-column call to Texts, which reads
 * only the first row; Int scans one value and Exec reports the rows affected. Errors are passed on
 * as Fail, and NoRows recognises kNoRows, which Texts returns for an empty result.
 */
#include "bw-mysql-metrics/sql_probe_db.h"

#include <optional>
#include <string>

#include "sqldb/errors.h"

namespace bw::bw_mysql_metrics {

namespace {

class SQLProbeDB final : public ProbeDB {
 public:
  SQLProbeDB(sqldb::DB& db, const chan::Signal& stop) : db_(db), stop_(stop) {}

  Result<std::string> Text(std::string_view sql) override {
    // Asking for one column means the column-count check in Texts guarantees that element 0
    // exists.
    auto rows = Texts(sql, 1);
    if (!rows) return Fail(rows.error());
    return (*rows)[0];
  }

  Result<int64_t> Int(std::string_view sql) override {
    int64_t v = 0;
    if (auto st = db_.QueryRow(stop_, sql).Scan(v); !st) return Fail(st.error());
    return v;
  }

  Result<int64_t> Exec(std::string_view sql) override {
    auto r = db_.Exec(stop_, sql);
    if (!r) return Fail(r.error());
    return static_cast<int64_t>(r->rows_affected);
  }

  // Reads the first n cells of the first row; a NULL reads as empty text.
  Result<std::vector<std::string>> Texts(std::string_view sql, size_t n) override {
    auto rows = db_.Query(stop_, sql);
    if (!rows) return Fail(rows.error());
    if (!rows->Next()) return Fail(sqldb::kNoRows);
    // Only the first n columns are read, so extra columns are ignored and too few fail.
    if (rows->ColumnCount() < n) return Fail("sql: expected " + std::to_string(n) + " columns");
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.emplace_back(rows->Cell(i).value_or(std::string_view()));
    return out;
  }

  bool NoRows(const Error& err) const override { return err.Is(sqldb::kNoRows); }

 private:
  sqldb::DB& db_;
  const chan::Signal& stop_;
};

}  // namespace

std::unique_ptr<ProbeDB> NewSQLProbeDB(sqldb::DB& db, const chan::Signal& stop) {
  return std::make_unique<SQLProbeDB>(db, stop);
}

}  // namespace bw::bw_mysql_metrics
