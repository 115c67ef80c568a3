#include "bw-mysql-metrics/explain/guard/server_lookup.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "bw-mysql-metrics/explain/guard/calls.h"
#include "bw-mysql-metrics/explain/guard/tokens.h"
#include "core/sqltext/raw_tokens.h"
#include "log/log.h"
#include "sqldb/errors.h"
#include "sqldb/values.h"
#include "text/strings.h"

namespace bw::bw_mysql_metrics::explain::guard {

namespace {

using core::sqltext::RawToken;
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
constexpr char kTablesSelect[] =
    "SELECT 't', TABLE_SCHEMA, TABLE_NAME, NULL FROM information_schema.TABLES WHERE TABLE_SCHEMA = ";
// A loadable function is called in any case; the table keeps its name as
// it was created and compares bytes.
constexpr char kLoadableSelect[] = "SELECT 'l', '', name, NULL FROM mysql.func WHERE LOWER(name) IN (";
// Up to this many names of one schema are looked up one by one; more in
// one list, which reads the schema's directory once.
constexpr size_t kOneByOne = 4;
// Longer is no identifier (a text in double quotes).
constexpr size_t kMaxNameBytes = 256;

void addNames(std::string_view text, const core::sqltext::RawReading& reading, std::set<TableName>& out) {
  const Tokens ts(text, reading);
  auto add = [&](const std::string& schema, const std::string& name) {
    if (name.empty() || name.size() > kMaxNameBytes || schema.size() > kMaxNameBytes) return;
    out.insert({schema, name});
    out.insert({text::ToLowerASCII(schema), text::ToLowerASCII(name)});
  };
  for (size_t i = 0; i < ts.size(); i++) {
    if (!ts.identifier(i)) continue;
    const std::string name = ts.unquoted(i);
    add("", name);
    if (i >= 2 && ts.other(i - 1, '.') && ts.identifier(i - 2)) add(ts.unquoted(i - 2), name);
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

// The names to look up next (schema empty: the current one), the tables
// definitions read that must be visible, and the names before a
// parenthesis that were taken for built-ins or grammar.
struct round {
  std::set<TableName> tables;
  std::set<TableName> references;
  std::set<std::string> functions;
};

TableName lower(const TableName& t) { return {text::ToLowerASCII(t.schema), text::ToLowerASCII(t.name)}; }

std::string shown(const TableName& t) { return shown(t.schema, t.name); }

void addReferences(std::string_view text, const core::sqltext::RawReading& reading, std::set<TableName>& out) {
  const Tokens ts(text, reading);
  // The definition's own common table expressions: c AS (...) and
  // c (a, b) AS (...).
  std::set<std::string> ctes;
  for (size_t i = 0; i + 2 < ts.size(); i++) {
    if (!ts.identifier(i)) continue;
    size_t j = i + 1;
    if (ts.other(j, '(')) {
      j++;
      while (ts.identifier(j) || ts.other(j, ',')) j++;
      if (!ts.other(j, ')')) continue;
      j++;
    }
    if (ts.word(j, "as") && ts.other(j + 1, '(')) ctes.insert(text::ToLowerASCII(ts.unquoted(i)));
  }
  // Per depth of parentheses: inside a FROM list. A table stands after
  // FROM or JOIN, after a "," of a FROM list, and after a "(" that stands
  // where a table may (a nested join).
  std::vector<bool> fromList{false};
  bool expect = false;
  for (size_t i = 0; i < ts.size(); i++) {
    if (ts.other(i, '(')) {
      fromList.push_back(expect);
      continue;
    }
    if (ts.other(i, ')')) {
      if (fromList.size() > 1) fromList.pop_back();
      expect = false;
      continue;
    }
    if (ts.word(i, "from") || ts.word(i, "join") || (ts.word(i, "straight_join") && fromList.back())) {
      fromList.back() = true;
      expect = true;
      continue;
    }
    if (ts.other(i, ',')) {
      expect = fromList.back();
      continue;
    }
    bool ends = false;
    for (std::string_view w : {"select", "with", "values", "where", "group", "having", "order", "limit", "window",
                               "union", "except", "intersect", "into", "procedure", "returning", "set"}) {
      ends = ends || ts.word(i, w);
    }
    if (ends) {
      fromList.back() = false;
      expect = false;
      continue;
    }
    if (!expect) continue;
    // LATERAL (...) and TABLE t still stand for a table.
    if (ts.word(i, "lateral") || ts.word(i, "table")) continue;
    expect = false;
    if (!ts.identifier(i) || ts.other(i + 1, '(')) continue;  // a table function, JSON_TABLE(...)
    if (ts.other(i + 1, '.') && ts.identifier(i + 2)) {
      out.insert({ts.unquoted(i), ts.unquoted(i + 2)});
      i += 2;
      continue;
    }
    const std::string n = ts.unquoted(i);
    if (ts[i].kind == Kind::kWord && text::EqualFoldASCII(n, "dual")) continue;
    if (!ctes.contains(text::ToLowerASCII(n))) out.insert({"", n});
  }
}

// Appends one select per name (up to kOneByOne names of a schema) or per
// schema (a list) of what head reads, with their arguments; schema empty:
// the current one (schema, or DATABASE() when that is empty too).
void addSelects(const std::map<std::string, std::vector<std::string>>& bySchema, std::string_view schema,
                const char* head, std::vector<std::string>& selects, std::vector<sqldb::Value>& args) {
  for (const auto& [s, names] : bySchema) {
    const bool current = s.empty() && schema.empty();
    const std::string h = head + std::string(current ? kCurrentSchema : kThisSchema);
    auto schemaArg = [&] {
      if (!current) args.emplace_back(s.empty() ? std::string(schema) : s);
    };
    if (names.size() <= kOneByOne) {
      for (const std::string& n : names) {
        selects.push_back(h + kNameIs);
        schemaArg();
        args.emplace_back(n);
      }
    } else {
      selects.push_back(h + kNameIn + placeholders(names.size()));
      schemaArg();
      for (const std::string& n : names) args.emplace_back(n);
    }
  }
}

// What add finds in text under every reading the server may make of it:
// its sql_mode and character set are not known here. A text with too many
// readings to list is one the call check refuses anyway; the backslash
// readings still name what they can.
using Finder = void (*)(std::string_view text, const core::sqltext::RawReading& reading, std::set<TableName>& out);
std::vector<TableName> underEveryReading(std::string_view text, Finder add) {
  std::set<TableName> found;
  const auto readings = core::sqltext::RawReadings(text);
  if (readings) {
    for (const core::sqltext::RawReading& r : *readings) add(text, r, found);
  } else {
    add(text, {.backslashEscapes = true}, found);
    add(text, {.backslashEscapes = false}, found);
  }
  return {found.begin(), found.end()};
}

}  // namespace

std::vector<TableName> NamedTables(std::string_view text) { return underEveryReading(text, addNames); }

std::vector<TableName> TableReferences(std::string_view definition) {
  return underEveryReading(definition, addReferences);
}

Status ServerLookup::Check(sqldb::Tx& tx, const chan::Signal& stop, std::string_view text, std::string_view schema,
                           const connector::ServerRelease& server) {
  checked_ = seen{};
  if (disabled_) return Ok();
  return lookup(tx, stop, text, schema, server, checked_);
}

Status ServerLookup::Confirm(sqldb::Tx& tx, const chan::Signal& stop, std::string_view text, std::string_view schema,
                             const connector::ServerRelease& server) {
  if (disabled_) return Ok();
  seen now;
  Status s = lookup(tx, stop, text, schema, server, now);
  if (!s && !s.error().Is(kErrHiddenCode)) return s;
  std::vector<std::string> what;
  std::vector<TableName> views;
  for (const auto& [v, definition] : now.views) {
    auto it = checked_.views.find(v);
    if (it == checked_.views.end()) {
      what.push_back("view " + shown(v) + " appeared");
      views.push_back(v);
    } else if (it->second != definition) {
      what.push_back("view " + shown(v) + " was replaced");
      views.push_back(v);
    }
  }
  if (now.complete) {
    for (const auto& [v, definition] : checked_.views) {
      if (!now.views.contains(v)) {
        what.push_back("view " + shown(v) + " was dropped");
        views.push_back(v);
      }
    }
  }
  std::vector<std::string> functions(now.functions.begin(), now.functions.end());
  for (const std::string& f : functions) what.push_back("function " + f + " appeared");
  if (what.empty()) return s;  // the same (a refusal now would have been one before)
  std::string message = "changed while explained: ";
  for (size_t i = 0; i < what.size(); i++) message += (i == 0 ? "" : ", ") + what[i];
  distrust(what, std::move(views), std::move(functions));
  return hidden(message);
}

void ServerLookup::distrust(std::vector<std::string> what, std::vector<TableName> views,
                            std::vector<std::string> functions) {
  if (distrustAll_) return;
  for (const std::string& w : what) {
    log::Printf("EXPLAIN: %s between its check and its EXPLAIN; no statement that reads or calls it is explained "
                "again",
                w);
  }
  for (TableName& v : views) distrustedViews_.insert(std::move(v));
  for (std::string& f : functions) distrustedFunctions_.insert(std::move(f));
  if (distrustedViews_.size() + distrustedFunctions_.size() > kMaxDistrusted) {
    distrustAll_ = true;
    distrustedViews_.clear();
    distrustedFunctions_.clear();
    log::Printf("EXPLAIN: more than %d views and functions changed while explained; no statement is explained "
                "again",
                kMaxDistrusted);
  }
}

Status ServerLookup::distrusted(const std::set<TableName>& tables, const std::set<std::string>& functions,
                                std::string_view schema) const {
  if (distrustAll_) return hidden("views or functions changed while explained too often");
  if (distrustedViews_.empty() && distrustedFunctions_.empty()) return Ok();
  for (const TableName& t : tables) {
    TableName l = lower(t);
    if (l.schema.empty() && !schema.empty()) l.schema = text::ToLowerASCII(schema);
    const bool found = l.schema.empty() ? std::any_of(distrustedViews_.begin(), distrustedViews_.end(),
                                                      [&](const TableName& d) { return d.name == l.name; })
                                        : distrustedViews_.contains(l);
    if (found) return hidden("reads " + t.name + ", a view that changed while explained before");
  }
  for (const std::string& f : functions) {
    if (distrustedFunctions_.contains(f)) {
      return hidden("calls " + f + ", a function that appeared while explained before");
    }
  }
  return Ok();
}

Status ServerLookup::lookup(sqldb::Tx& tx, const chan::Signal& stop, std::string_view text, std::string_view schema,
                            const connector::ServerRelease& server, seen& out) {
  // The router refuses such a text already; the worker does not rely on
  // it.
  CallCheck calls = CheckCalls(text, server);
  if (calls.unsafe) return hidden("calls code the EXPLAIN must not run");
  round next;
  for (TableName& t : NamedTables(text)) next.tables.insert(std::move(t));
  for (std::string& f : calls.trusted) next.functions.insert(std::move(f));

  std::set<TableName> looked;     // schema empty: the current one
  std::set<TableName> confirmed;  // visible tables, lower case
  std::set<std::string> asked;
  for (int depth = 0;; depth++) {
    std::erase_if(next.functions, [&](const std::string& f) { return !asked.insert(f).second; });
    if (Status d = distrusted(next.tables, next.functions, schema); !d) return d;
    std::map<std::string, std::vector<std::string>> bySchema;
    size_t lookups = 0;
    for (const TableName& t : next.tables) {
      if (!looked.insert(t).second) continue;
      bySchema[t.schema].push_back(t.name);
      lookups++;
    }
    std::map<std::string, std::vector<std::string>> refsBySchema;
    std::vector<TableName> refs;  // lower case
    for (const TableName& t : next.references) {
      if (confirmed.contains(lower(t))) continue;
      refsBySchema[t.schema].push_back(t.name);
      refs.push_back(lower(t));
    }
    if (lookups == 0 && refs.empty() && next.functions.empty()) {
      out.complete = true;
      return Ok();
    }
    if (depth > kMaxViewDepth) return hidden("views nested deeper than the check follows");
    if (lookups > kMaxLookups || refs.size() > kMaxLookups || next.functions.size() > kMaxLookups) {
      return hidden("too many names to look up");
    }

    std::vector<std::string> selects;
    std::vector<sqldb::Value> args;
    addSelects(bySchema, schema, kViewsSelect, selects, args);
    addSelects(refsBySchema, schema, kTablesSelect, selects, args);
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
    std::vector<std::pair<TableName, std::string>> views;
    for (const auto& row : found.rows) {
      if (row.size() < 4) return Fail("unexpected columns in the look-up of views and functions");
      const std::string kind = row[0].value_or("");
      const TableName n{row[1].value_or(""), row[2].value_or("")};
      if (kind == "t") {
        confirmed.insert(lower(n));
      } else if (kind == "v") {
        views.emplace_back(n, row[3].value_or(""));
      } else {
        out.functions.insert(text::ToLowerASCII(n.name));
      }
    }
    if (!out.functions.empty()) {
      const std::string& f = *out.functions.begin();
      return hidden("calls " + f + ", also a stored or loadable function");
    }
    for (const TableName& r : refs) {
      if (!confirmed.contains(r)) return hidden("a view reads " + shown(r) + ", which the monitoring user cannot see");
    }
    for (auto& [v, definition] : views) {
      if (!out.views.emplace(lower(v), definition).second) continue;
      if (out.views.size() > kMaxViews) return hidden("reads more views than the check follows");
      if (definition.empty()) return hidden("reads view " + shown(v) + ", whose definition it may not read");
      CallCheck inside = CheckCalls(definition, server);
      if (inside.unsafe) return hidden("reads view " + shown(v) + ", which calls code the EXPLAIN must not run");
      for (std::string& f : inside.trusted) next.functions.insert(std::move(f));
      // A view's unqualified names are in the view's own schema.
      for (TableName& t : NamedTables(definition)) {
        if (t.schema.empty()) t.schema = v.schema;
        next.tables.insert(std::move(t));
      }
      for (TableName& t : TableReferences(definition)) {
        if (t.schema.empty()) t.schema = v.schema;
        next.references.insert(std::move(t));
      }
    }
  }
}

}  // namespace bw::bw_mysql_metrics::explain::guard
