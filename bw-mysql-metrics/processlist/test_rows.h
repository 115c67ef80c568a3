#pragma once
// Test support: processlist results written as the mariadb client prints
// them in --batch mode (a header line, then one line per row, cells
// separated by tabs, NULL for SQL NULL), and a statement runner answering
// from a table.

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bw-mysql-metrics/processlist/querier.h"
#include "errors/errors.h"

namespace bw::bw_mysql_metrics::processlist::testing {

inline std::vector<std::string> splitTabs(std::string_view line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

inline std::vector<Cells> parseCells(std::string_view text, std::vector<std::string>* header = nullptr) {
  std::vector<Cells> rows;
  std::istringstream in{std::string(text)};
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto cells = splitTabs(line);
    if (first) {
      first = false;
      if (header) *header = cells;
      continue;
    }
    Cells row;
    for (auto& c : cells) row.push_back(c == "NULL" ? std::nullopt : std::optional<std::string>(c));
    rows.push_back(std::move(row));
  }
  return rows;
}

// A result with the interface of sqldb::Rows that the pass reads.
class FixtureRows {
 public:
  explicit FixtureRows(std::string_view batch) : rows_(parseCells(batch, &columns_)) {}
  const std::vector<std::string>& Columns() const { return columns_; }
  bool Next() { return ++at_ < static_cast<long>(rows_.size()); }
  std::optional<std::string_view> Cell(size_t i) const {
    const auto& c = rows_[static_cast<size_t>(at_)][i];
    if (!c) return std::nullopt;
    return std::string_view(*c);
  }

 private:
  std::vector<std::string> columns_;
  std::vector<Cells> rows_;
  long at_ = -1;
};

// Answers each statement with the first rule whose text the statement
// contains; a statement no rule matches gets no rows. Keeps every statement.
class FakeQuerier : public Querier {
 public:
  struct Rule {
    std::string contains;
    Result<std::vector<Cells>> answer;
  };
  void Answer(std::string contains, std::string_view batch) { rules_.push_back({std::move(contains), parseCells(batch)}); }
  void Refuse(std::string contains, Error e) { rules_.push_back({std::move(contains), Fail(std::move(e))}); }

  Result<std::vector<Cells>> Query(const std::string& sql) override {
    statements.push_back(sql);
    for (const Rule& r : rules_) {
      if (sql.find(r.contains) != std::string::npos) return r.answer;
    }
    return std::vector<Cells>{};
  }

  std::vector<std::string> statements;

 private:
  std::vector<Rule> rules_;
};

}  // namespace bw::bw_mysql_metrics::processlist::testing
