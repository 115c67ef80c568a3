/*
 * Turns the result sets of an EXPLAIN statement and of SHOW WARNINGS into JSON plan maps, and
 * serialises them. planFromResult picks a path: a lone "EXPLAIN" column goes through jsonPlan and
 * safeUnmarshal, and any other result is scanned row by row, with scanExplainRow feeding
 * classicTable. Scanning is driven by the name-to-reader table in explainColumns, which maps each
 * column to the field it fills. safeUnmarshal uses serialisePlan and count to detect a JSON plan
 * whose repeated "table" keys were merged while parsing.
 */
#include "bw-mysql-metrics/explain/plan.h"
#include "sqldb/errors.h"
#include "text/number.h"
#include "text/strings.h"

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace bw::bw_mysql_metrics::explain {

namespace {

// A cell read as a nullable field: NULL reads as the zero value.
Status readText(const std::optional<std::string>& cell, size_t, std::string& out) {
  out = cell.value_or("");
  return Ok();
}

// The result is reset to 0 first, so both a NULL cell and a failed parse leave 0 behind. Only a
// failed parse reports an error, and that error carries the column index.
Status readInt(const std::optional<std::string>& cell, size_t column, int64_t& out) {
  out = 0;
  if (!cell) return Ok();
  auto v = text::ParseNumber<int64_t>(*cell);
  if (!v) return Fail(sqldb::ScanError(column, "converting \"" + *cell + "\" to int64"));
  out = *v;
  return Ok();
}

// Works like readInt, for the "filtered" percentage.
Status readDouble(const std::optional<std::string>& cell, size_t column, double& out) {
  out = 0;
  if (!cell) return Ok();
  auto v = text::ParseNumber<double>(*cell);
  if (!v) return Fail(sqldb::ScanError(column, "converting \"" + *cell + "\" to float64"));
  out = *v;
  return Ok();
}

// One classic EXPLAIN row. Only select_type is not nullable.
struct explainWithNull {
  // Each field keeps its default when its column is absent from the result.
  int64_t Id = 0;
  std::string SelectType;
  std::string Table;
  std::string Partitions;
  std::string Type;
  std::string PossibleKeys;
  std::string Key;
  // Both NULL and an empty cell read as "", so this flag records which one it was. It starts true,
  // so a result with no "key" column counts as NULL.
  bool KeyNull = true;
  std::string KeyLen;
  std::string Ref;
  int64_t Rows = 0;
  double Filtered = 0;
  std::string Extra;
  bool ExtraNull = true;
};

using CellReader = std::function<Status(explainWithNull&, const std::optional<std::string>&, size_t)>;

// The field each result column fills, by the column's name.
const std::map<std::string, CellReader, std::less<>>& explainColumns() {
  // Built once, on first call. The names are matched case-sensitively: "Extra" is capitalised as
  // the server sends it, and every other name is lowercase.
  static const std::map<std::string, CellReader, std::less<>> m = {
      {"id", [](explainWithNull& r, const auto& c, size_t i) { return readInt(c, i, r.Id); }},
      {"select_type",
       [](explainWithNull& r, const auto& c, size_t i) -> Status {
         // select_type is the only column where a NULL cell fails the row.
         if (!c) return Fail(sqldb::ScanError(i, "converting NULL to string is unsupported"));
         r.SelectType = *c;
         return Ok();
       }},
      {"table", [](explainWithNull& r, const auto& c, size_t i) { return readText(c, i, r.Table); }},
      {"partitions", [](explainWithNull& r, const auto& c, size_t i) { return readText(c, i, r.Partitions); }},
      {"type", [](explainWithNull& r, const auto& c, size_t i) { return readText(c, i, r.Type); }},
      {"possible_keys", [](explainWithNull& r, const auto& c, size_t i) { return readText(c, i, r.PossibleKeys); }},
      {"key",
       [](explainWithNull& r, const auto& c, size_t i) {
         r.KeyNull = !c;
         return readText(c, i, r.Key);
       }},
      {"key_len", [](explainWithNull& r, const auto& c, size_t i) { return readText(c, i, r.KeyLen); }},
      {"ref", [](explainWithNull& r, const auto& c, size_t i) { return readText(c, i, r.Ref); }},
      {"rows", [](explainWithNull& r, const auto& c, size_t i) { return readInt(c, i, r.Rows); }},
      {"filtered", [](explainWithNull& r, const auto& c, size_t i) { return readDouble(c, i, r.Filtered); }},
      {"Extra",
       [](explainWithNull& r, const auto& c, size_t i) {
         r.ExtraNull = !c;
         return readText(c, i, r.Extra);
       }},
  };
  return m;
}

// Scans one row by column name. A column listed twice is read twice, and its later cell wins.
Result<explainWithNull> scanExplainRow(const std::vector<std::string>& columns,
                                       const std::vector<std::optional<std::string>>& cells) {
  if (cells.size() != columns.size()) {
    return Fail("sql: expected " + std::to_string(columns.size()) + " destination arguments in Scan, not " +
                std::to_string(cells.size()));
  }
  explainWithNull r;
  const auto& readers = explainColumns();
  for (size_t i = 0; i < columns.size(); ++i) {
    auto it = readers.find(columns[i]);
    // A column with no entry in the table fails the whole row, and the error names that column.
    if (it == readers.end()) return Fail(sqldb::ScanError(i, "no destination for column \"" + columns[i] + "\""));
    if (auto s = it->second(r, cells[i], i); !s) return Fail(s.error());
  }
  return r;
}

// Builds the "table" object for one classic row. Keys may be set in any order here, because the
// map keeps them sorted.
PlanMap classicTable(const explainWithNull& r) {
  PlanMap t = PlanMap::object();
  t["access_type"] = r.Type;
  // Cut to an integer as a percentage is; a value no server sends (infinite,
  // beyond 64 bits) is left out rather than converted.
  if (r.Filtered > 0.5 && r.Filtered < 9.2e18) t["filtered"] = static_cast<int64_t>(r.Filtered);
  // Left out both when the cell is NULL and when it is empty.
  if (!r.KeyNull && !r.Key.empty()) t["key"] = r.Key;
  addNonEmptyArray(t, "possible_keys", r.PossibleKeys);
  // rows and key_length are always present, even when they are 0 or "".
  t["rows"] = r.Rows;
  t["table_name"] = r.Table;
  addNonEmptyArray(t, "ref", r.Ref);
  addNonEmptyArray(t, "partitions", r.Partitions);
  t["key_length"] = r.KeyLen;
  if (!r.ExtraNull && !r.Extra.empty()) {
    // The raw Extra text stays only when "Using where" is absent. For example, "Using temporary;
    // Using filesort" is kept as it is and adds its two flags.
    t["attached_condition"] = r.Extra;
    if (text::Contains(r.Extra, "Using where")) t["attached_condition"] = "(where)";
    // This is a substring test, so "Using index condition" also sets using_index.
    if (text::Contains(r.Extra, "Using index")) t["using_index"] = true;
    if (text::Contains(r.Extra, "Using filesort")) t["using_filesort"] = true;
    if (text::Contains(r.Extra, "Using temporary")) t["using_temporary_table"] = true;
    if (text::Contains(r.Extra, "Using index condition")) t["index_condition"] = "(some condition)";
    if (text::Contains(r.Extra, "Using join buffer (Block Nested Loop)")) t["using_join_buffer"] = "Block Nested Loop";
  }
  return t;
}

// Every row is checked for exactly one non-NULL cell, but only the last row's text is kept.
Result<Plan> jsonPlan(const ResultTable& result) {
  std::string text;
  for (size_t i = 0; i < result.rows.size(); ++i) {
    const auto& row = result.rows[i];
    if (row.size() != 1) {
      return Fail("sql: expected 1 destination arguments in Scan, not " + std::to_string(row.size()));
    }
    if (!row[0]) return Fail(sqldb::ScanError(0, "converting NULL to string is unsupported"));
    text = *row[0];
  }
  // Reached both with no rows and with an empty last cell.
  if (text.empty()) return Fail("unexpected EOF");
  auto map = safeUnmarshal(text);
  if (!map) return Fail(map.error());
  Plan p;
  p.json = true;
  // A text test on the raw plan. It looks for the quoted message, and for no "table_name" followed
  // by exactly one space and a quote.
  p.noTables = text::Contains(text, "\"No tables used\"") && !text::Contains(text, "\"table_name\": \"");
  p.map = std::move(*map);
  // Set after parsing, so it overrides any ExplainType the server sent. It is also added to a
  // blank map.
  p.map[kPlanKeyType] = kPlanTypeJSON;
  return p;
}

// Counts non-overlapping occurrences. For example, three occurrences of "\"table\"" give 3.
size_t count(std::string_view s, std::string_view part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string_view::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

PlanMap blank() { return PlanMap{{kPlanKeyBlankReason, kBlankReasonUnsupportedJSON}}; }

}  // namespace

// Empty pieces are kept: ",a,,b," gives ["","a","","b",""].
void addNonEmptyArray(PlanMap& m, const std::string& key, std::string_view text) {
  if (text.empty()) return;
  PlanMap list = PlanMap::array();
  for (;;) {
    size_t comma = text.find(',');
    // The piece is pushed before the end check, so the text after the last comma is kept too.
    list.push_back(std::string(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  m[key] = std::move(list);
}

Result<PlanMap> safeUnmarshal(std::string_view text) {
  // Plans quote parts of the statement, and a TAB copied from it is not
  // valid inside a JSON string.
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // Only TAB is escaped; other control characters pass through unchanged.
    if (c == '\t') {
      escaped += "\\t";
    } else {
      escaped += c;
    }
  }
  // Exceptions are off, so text that does not parse yields a discarded value rather than throwing.
  PlanMap m = PlanMap::parse(escaped, nullptr, false);
  if (m.is_discarded() || !m.is_object() || m.empty()) return blank();
  // A key repeated within one object keeps only one value: such a plan
  // cannot be kept whole.
  constexpr std::string_view kTable = "\"table\"";
  // Counted on the input as given. A duplicate key is merged while parsing, so the re-serialised
  // text then holds fewer "table" keys than the input.
  const size_t tables = count(text, kTable);
  if (tables > 1) {
    auto again = serialisePlan(m);
    // A serialising failure is returned as an error, not as a blank plan.
    if (!again) return Fail("Marshal failed: " + again.error().Text());
    if (count(*again, kTable) != tables) return blank();
  }
  return m;
}

Result<Plan> planFromResult(const ResultTable& result) {
  // Only an exact one-column result named "EXPLAIN" is treated as JSON.
  if (result.columns.size() == 1 && result.columns[0] == "EXPLAIN") return jsonPlan(result);
  Plan p;
  // Starts true, so a result with no rows reads as no tables and gives an empty "query_block"
  // list.
  p.noTables = true;
  PlanMap rows = PlanMap::array();
  for (const auto& cells : result.rows) {
    auto r = scanExplainRow(result.columns, cells);
    if (!r) return Fail(r.error());
    // Compares the cell's text with "NULL". A NULL cell reads as "" and so does not match.
    if (r->Table != "NULL") p.noTables = false;
    rows.push_back(PlanMap{{"select_id", r->Id}, {"table", classicTable(*r)}});
  }
  // One row is stored as an object; zero rows or several rows are stored as a list.
  p.map["query_block"] = rows.size() == 1 ? rows[0] : rows;
  p.map[kPlanKeyType] = kPlanTypeClassic;
  return p;
}

Warnings warningsFromResult(const ResultTable& result) {
  Warnings w;
  // -1 marks a column that is absent; the warning then keeps its default for that key.
  int level = -1, code = -1, message = -1;
  for (size_t i = 0; i < result.columns.size(); ++i) {
    const std::string& c = result.columns[i];
    if (c == "Level") {
      level = static_cast<int>(i);
    } else if (c == "Code") {
      code = static_cast<int>(i);
    } else if (c == "Message") {
      message = static_cast<int>(i);
    } else if (!result.rows.empty()) {
      w.scanError = sqldb::ScanError(i, "no destination for column \"" + c + "\"");
      return w;
    }
  }
  for (const auto& row : result.rows) {
    PlanMap warning = {{"level", ""}, {"code", 0}, {"message", ""}};
    for (int i : {level, code, message}) {
      if (i < 0) continue;
      // at() throws when a row has fewer cells than the columns imply.
      const auto& cell = row.at(static_cast<size_t>(i));
      if (!cell) {
        w.scanError = sqldb::ScanError(static_cast<size_t>(i), "converting NULL to string is unsupported");
        return w;
      }
      if (i == code) {
        int64_t n = 0;
        if (auto s = readInt(cell, static_cast<size_t>(i), n); !s) {
          w.scanError = s.error();
          return w;
        }
        warning["code"] = n;
      } else {
        warning[i == level ? "level" : "message"] = *cell;
      }
    }
    // The match is exact and case-sensitive. Warnings collected before an error are still returned
    // with it.
    if (warning["level"] == "Warning") w.list.push_back(std::move(warning));
  }
  return w;
}

Result<std::string> serialisePlan(const PlanMap& plan) {
  // Compact output, with UTF-8 written as it is rather than escaped, and invalid bytes replaced by
  // U+FFFD. Keys come out sorted because nlohmann::json stores objects in std::map.
  return plan.dump(-1, ' ', false, PlanMap::error_handler_t::replace);
}

}  // namespace bw::bw_mysql_metrics::explain
