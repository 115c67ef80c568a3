#pragma once
// EXPLAIN results turned into the one plan shape the API reads: the
// server's own JSON plan ("mysql/json/1"), or classic EXPLAIN rows
// converted to a "query_block" ("mysql/classic/conv/1"), with the
// statement's warnings under "ExplainWarnings".
//
// Everything here is pure: it reads result sets already fetched
// (ResultTable) and never talks to the server. Safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/errors.h"
#include "sqldb/table.h"

namespace bw::bw_mysql_metrics::explain {

// The plan formats and the plan's own top-level keys.
inline constexpr char kPlanTypeJSON[] = "mysql/json/1";
inline constexpr char kPlanTypeClassic[] = "mysql/classic/conv/1";
inline constexpr char kPlanKeyType[] = "ExplainType";
inline constexpr char kPlanKeyWarnings[] = "ExplainWarnings";
inline constexpr char kPlanKeyBlankReason[] = "ExplainBlankReason";
inline constexpr char kBlankReasonUnsupportedJSON[] = "unsupported json format";

// Keys are kept in ascending byte order, as the serialised plan has them.
using PlanMap = nlohmann::json;

// One result set as the server sent it.
using sqldb::ResultTable;

struct Plan {
  bool json = false;      // the server's JSON plan
  bool noTables = false;  // the statement reads no table: no warnings are collected
  PlanMap map = PlanMap::object();
};

// Reads the result of one EXPLAIN statement: a single column "EXPLAIN" is
// a JSON plan (the last row's text), anything else classic rows. Fails for
// a column that classic rows do not have, a cell that does not convert, or
// an empty JSON text ("unexpected EOF").
Result<Plan> planFromResult(const ResultTable& result);

// Parses a JSON plan, raw TABs inside strings allowed. A text that does not
// parse as a non-empty object, or whose repeated "table" keys would collapse
// into one, gives {"ExplainBlankReason": "unsupported json format"}.
Result<PlanMap> safeUnmarshal(std::string_view text);

// Stores text split at every "," under key, unless text is empty.
void addNonEmptyArray(PlanMap& m, const std::string& key, std::string_view text);

// The rows of SHOW WARNINGS whose Level is exactly "Warning", as
// {"code", "level", "message"} objects. A row that does not convert ends
// the reading: what was read before it is kept, and the error is returned
// beside it for the log.
struct Warnings {
  PlanMap list = PlanMap::array();
  std::optional<Error> scanError;
};
Warnings warningsFromResult(const ResultTable& result);

// The plan as compact JSON with sorted keys; invalid UTF-8 is replaced.
Result<std::string> serialisePlan(const PlanMap& plan);

}  // namespace bw::bw_mysql_metrics::explain
