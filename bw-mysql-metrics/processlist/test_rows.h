#pragma once
// Test support: processlist results written as the mariadb client prints
// them in --batch mode (a header line, then one line per row, cells
// separated by tabs, NULL for SQL NULL), and the scripted server
// (testing/sqlfake) answering the pass's statements with them.

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bw-mysql-metrics/processlist/querier.h"
#include "errors/errors.h"
#include "testing/sqlfake/sqlfake.h"

namespace bw::bw_mysql_metrics::processlist::testing {

namespace sqlfake = ::bw::testing::sqlfake;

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

// A script answering by match: the first rule whose text a statement
// contains answers it, as often as it is sent; a statement no rule matches
// is a test failure.
inline std::unique_ptr<sqlfake::Script> NewScript() {
  return std::make_unique<sqlfake::Script>(sqlfake::Script::Order::kAnyOrder);
}

// Statements containing contains get the rows of batch (its header line
// names the columns; a header alone: no rows).
inline void Answer(sqlfake::Script& sql, const std::string& contains, std::string_view batch) {
  std::vector<std::string> columns;
  std::vector<Cells> rows = parseCells(batch, &columns);
  sql.ExpectMatch(RE2::QuoteMeta(contains)).Always().Returns(std::move(columns), std::move(rows));
}

// Statements containing contains fail with e (the client's error, as
// "Error <n> (<state>): <text>" with its number).
inline void Refuse(sqlfake::Script& sql, const std::string& contains, Error e) {
  sql.ExpectMatch(RE2::QuoteMeta(contains)).Always().FailsWith(std::move(e));
}

}  // namespace bw::bw_mysql_metrics::processlist::testing
