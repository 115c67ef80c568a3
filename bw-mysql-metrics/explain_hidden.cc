#include "bw-mysql-metrics/explain_hidden.h"

#include <map>
#include <set>
#include <utility>

#include "bw-mysql-metrics/explain_calls.h"
#include "core/digest/raw_tokens.h"
#include "sqldb/errors.h"
#include "sqldb/values.h"
#include "text/strings.h"

namespace bw::bw_mysql_metrics {

namespace {

using core::digest::RawToken;
using Kind = RawToken::Kind;

// One round's statement is these selects joined by UNION ALL. Each view
// look-up names its schema by equality: the server then opens that one
// schema's directory (and, for equality on the name too, one file) instead
// of every schema's, so the cost does not grow with the server's size.
constexpr char kUnionAll[] = " UNION ALL ";
constexpr char kViewsSelect[] =
    "SELECT 'v', TABLE_SCHEMA, TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA = ";
constexpr char kThisSchema[] = "?";
constexpr char kCurrentSchema[] = "DATABASE()";
constexpr char kNameIs[] = " AND TABLE_NAME = ?";
constexpr char kNameIn[] = " AND TABLE_NAME IN (";
constexpr char kFunctionsSelect[] =
    "SELECT 'f', ROUTINE_SCHEMA, ROUTINE_NAME, NULL FROM information_schema.ROUTINES "
    "WHERE ROUTINE_TYPE = 'FUNCTION' AND ROUTINE_NAME IN (";
// A loadable function is called in any case; the table keeps its name as
// it was created and compares bytes.
constexpr char kLoadableSelect[] = "SELECT 'l', '', name, NULL FROM mysql.func WHERE LOWER(name) IN (";
// Up to this many names of one schema are looked up one by one; more in
// one list, which reads the schema's directory once.
constexpr size_t kOneByOne = 4;
// Longer is no identifier (a text in double quotes).
constexpr size_t kMaxNameBytes = 256;

bool isName(std::string_view text, const RawToken& t) {
  if (t.kind == Kind::kWord) {
    // A number is no name (an unquoted identifier is never all digits).
    for (char c : t.In(text)) {
      if (c < '0' || c > '9') return true;
    }
    return false;
  }
  return t.kind == Kind::kQuoted && !t.open && text[t.begin] != '\'';
}

// The identifier without its quotes; a doubled quote inside stands for one.
std::string unquoted(std::string_view text, const RawToken& t) {
  const std::string_view s = t.In(text);
  if (t.kind != Kind::kQuoted || s.size() < 2) return std::string(s);
  const char q = s.front();
  std::string out;
  for (size_t j = 1; j + 1 < s.size(); j++) {
    out.push_back(s[j]);
    if (s[j] == q && s[j + 1] == q) j++;
  }
  return out;
}

bool isDot(std::string_view text, const std::vector<RawToken>& ts, size_t i) {
  return ts[i].kind == Kind::kOther && text[ts[i].begin] == '.';
}

void addNames(std::string_view text, const core::digest::RawReading& reading, std::set<TableName>& out) {
  const std::vector<RawToken> ts = core::digest::RawTokens(text, reading);
  auto add = [&](const std::string& schema, const std::string& name) {
    if (name.empty() || name.size() > kMaxNameBytes || schema.size() > kMaxNameBytes) return;
    out.insert({schema, name});
    out.insert({text::ToLowerASCII(schema), text::ToLowerASCII(name)});
  };
  for (size_t i = 0; i < ts.size(); i++) {
    if (!isName(text, ts[i])) continue;
    const std::string name = unquoted(text, ts[i]);
    add("", name);
    if (i >= 2 && isDot(text, ts, i - 1) && isName(text, ts[i - 2])) add(unquoted(text, ts[i - 2]), name);
  }
}

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += i == 0 ? "?" : ", ?";
  return out + ")";
}

Status hidden(std::string_view what) { return Fail(Error(kErrHiddenCode).Wrap(what)); }

std::string shown(std::string_view schema, std::string_view name) {
  return sqldb::QuoteIdentifier(schema) + "." + sqldb::QuoteIdentifier(name);
}

// The names to look up next (schema empty: the current one) and the
// names called that were taken for built-ins.
struct round {
  std::set<TableName> tables;
  std::set<std::string> functions;
};

}  // namespace

std::vector<TableName> NamedTables(std::string_view text) {
  std::set<TableName> names;
  // Under every reading the server may make of the text: its sql_mode and
  // character set are not known here. A text with too many readings to
  // list is one the call check refuses anyway; the backslash readings
  // still name what they can.
  const auto readings = core::digest::RawReadings(text);
  if (readings) {
    for (const core::digest::RawReading& r : *readings) addNames(text, r, names);
  } else {
    addNames(text, {.backslashEscapes = true}, names);
    addNames(text, {.backslashEscapes = false}, names);
  }
  return {names.begin(), names.end()};
}

Status HiddenCode::Check(sqldb::Tx& tx, const chan::Signal& stop, std::string_view text, std::string_view schema,
                         const ServerRelease& server) {
  round next;
  for (TableName& t : NamedTables(text)) next.tables.insert(std::move(t));
  // The text's own unsafe calls are the router's to refuse; here only the
  // names it trusted matter.
  for (std::string& f : CheckCalls(text, server).trusted) next.functions.insert(std::move(f));

  std::set<TableName> looked;  // schema empty: the current one
  std::set<TableName> views;   // lower case
  std::set<std::string> asked;
  for (int depth = 0;; depth++) {
    std::erase_if(next.functions, [&](const std::string& f) { return !asked.insert(f).second; });
    std::map<std::string, std::vector<std::string>> bySchema;
    size_t lookups = 0;
    for (const TableName& t : next.tables) {
      if (!looked.insert(t).second) continue;
      bySchema[t.schema].push_back(t.name);
      lookups++;
    }
    if (lookups == 0 && next.functions.empty()) return Ok();
    if (depth > kMaxViewDepth) return hidden("views nested deeper than the check follows");
    if (lookups > kMaxLookups || next.functions.size() > kMaxLookups) return hidden("too many names to look up");

    std::vector<std::string> selects;
    std::vector<sqldb::Value> args;
    for (const auto& [s, names] : bySchema) {
      const bool current = s.empty() && schema.empty();
      const std::string head = kViewsSelect + std::string(current ? kCurrentSchema : kThisSchema);
      auto schemaArg = [&] {
        if (!current) args.emplace_back(s.empty() ? std::string(schema) : s);
      };
      if (names.size() <= kOneByOne) {
        for (const std::string& n : names) {
          selects.push_back(head + kNameIs);
          schemaArg();
          args.emplace_back(n);
        }
      } else {
        selects.push_back(head + kNameIn + placeholders(names.size()));
        schemaArg();
        for (const std::string& n : names) args.emplace_back(n);
      }
    }
    const size_t viewArgs = args.size();
    std::vector<std::string> withFunctions = selects;
    if (!next.functions.empty()) {
      const std::string list = placeholders(next.functions.size());
      withFunctions.push_back(kFunctionsSelect + list);
      if (readLoadable_) withFunctions.push_back(kLoadableSelect + list);
      for (int copies = readLoadable_ ? 2 : 1; copies > 0; copies--) {
        for (const std::string& f : next.functions) args.emplace_back(f);
      }
    }
    auto join = [&](const std::vector<std::string>& parts) {
      std::string sql = tag_;
      for (size_t i = 0; i < parts.size(); i++) sql += (i == 0 ? "" : kUnionAll) + parts[i];
      return sql;
    };
    auto rows = tx.QueryArgs(stop, join(withFunctions), args);
    if (!rows && readLoadable_ && !next.functions.empty() && rows.error().Code() == sqldb::kErTableAccessDenied) {
      // The monitoring user may not read mysql.func: stored functions are
      // still asked about, loadable ones cannot be.
      readLoadable_ = false;
      withFunctions = selects;
      withFunctions.push_back(kFunctionsSelect + placeholders(next.functions.size()));
      args.resize(viewArgs + next.functions.size());
      rows = tx.QueryArgs(stop, join(withFunctions), args);
    }
    if (!rows) return Fail(rows.error());
    const sqldb::ResultTable found = sqldb::ReadAll(*rows);

    next = round{};
    for (const auto& row : found.rows) {
      if (row.size() < 4) return Fail("unexpected columns in the look-up of views and functions");
      const std::string kind = row[0].value_or("");
      const std::string s = row[1].value_or("");
      const std::string n = row[2].value_or("");
      if (kind != "v") return hidden("calls " + n + ", also a stored or loadable function " + shown(s, n));
      if (!views.insert({text::ToLowerASCII(s), text::ToLowerASCII(n)}).second) continue;
      if (views.size() > kMaxViews) return hidden("reads more views than the check follows");
      const std::string definition = row[3].value_or("");
      if (definition.empty()) return hidden("reads view " + shown(s, n) + ", whose definition it may not read");
      CallCheck calls = CheckCalls(definition, server);
      if (calls.unsafe) return hidden("reads view " + shown(s, n) + ", which calls code the EXPLAIN must not run");
      for (std::string& f : calls.trusted) next.functions.insert(std::move(f));
      // A view's unqualified names are in the view's own schema.
      for (TableName& t : NamedTables(definition)) {
        if (t.schema.empty()) t.schema = s;
        next.tables.insert(std::move(t));
      }
    }
  }
}

}  // namespace bw::bw_mysql_metrics
