#include "bw-mysql-metrics/explain/guard/calls.h"

#include <algorithm>
#include <string>
#include <vector>

#include "bw-mysql-metrics/explain/guard/tokens.h"
#include "core/sqltext/raw_tokens.h"
#include "text/strings.h"

namespace bw::bw_mysql_metrics::explain::guard {

namespace {

using core::sqltext::RawToken;
using Kind = RawToken::Kind;

class scan {
 public:
  scan(std::string_view text, const core::sqltext::RawReading& reading, const connector::ServerRelease& server)
      : t_(text, reading), server_(server) {
    // Each parenthesis's partner and each token's innermost open "(", so
    // that every question below about them costs nothing.
    partner_.assign(t_.size(), t_.size());
    enclosing_.assign(t_.size(), t_.size());
    std::vector<size_t> open;
    for (size_t i = 0; i < t_.size(); i++) {
      if (!open.empty()) enclosing_[i] = open.back();
      if (t_.other(i, '(')) {
        open.push_back(i);
      } else if (t_.other(i, ')') && !open.empty()) {
        partner_[i] = open.back();
        partner_[open.back()] = i;
        open.pop_back();
      }
    }
    target_ = insertTarget();
  }

  // trusted, when given, gets the names taken for built-ins or for what
  // the grammar puts before a parenthesis there (lower case, without
  // quotes or schema; complete only when the text is not unsafe).
  bool unsafe(std::vector<std::string>* trusted) const {
    // Where the server may read the words otherwise, the calls are not
    // known.
    if (t_.unreadable()) return true;
    for (size_t i = 0; i < t_.size(); i++) {
      if (t_.words(i, {"next", "value", "for"})) return true;
      // Oracle mode's seq.NEXTVAL draws without a parenthesis, also when
      // the name is quoted (seq.`nextval`, seq."NEXTVAL").
      if (t_.other(i - 1, '.') && t_.name(i)) {
        const std::string n = text::ToLowerASCII(t_.unquoted(i));
        if (n == "nextval" || n == "setval") return true;
      }
      if (t_.name(i) && t_.other(i + 1, '(')) {
        if (unsafeCall(i)) return true;
        if (trusted != nullptr) trusted->push_back(text::ToLowerASCII(t_.unquoted(i)));
      }
    }
    return false;
  }

 private:
  // A name followed by "(": a call unless the statement's grammar puts a
  // table, a column list or a type there.
  bool unsafeCall(size_t i) const {
    size_t first = i;  // the start of a qualified name: a.b.c
    while (first >= 2 && t_.other(first - 1, '.') && t_.name(first - 2)) first -= 2;
    if (notACall(first, i)) return false;
    // A schema-qualified or quoted name is never a built-in.
    if (first != i || t_[i].kind == Kind::kQuoted) return true;
    // COUNT (x), with anything between the name and its parenthesis, is a
    // name the server looks up as a stored function.
    const bool atOnce = t_[i].end == t_[i + 1].begin;
    return !IsSafeBeforeParenthesis(text::ToLowerASCII(t_.In(i)), server_, atOnce);
  }

  // Each place the grammar has a name before a parenthesis that calls
  // nothing. A word before the name (HIGH_PRIORITY, IGNORE, AS, ...) says
  // nothing by itself: SELECT HIGH_PRIORITY f() calls f, and the server
  // keeps such modifiers in a view's definition.
  bool notACall(size_t first, size_t last) const {
    const size_t close = matching(last + 1);
    if (close >= t_.size()) return false;
    return first == target_ || cteColumns(first, last, close) || derivedColumns(first, last, close) ||
           typeArguments(first, last, close) || tableFunction(first, last) || matchAgainst(first, last);
  }

  // MATCH (a, b) AGAINST ('x'): elsewhere against(1) is a call.
  bool matchAgainst(size_t first, size_t last) const {
    if (first != last || first == 0 || !t_.word(last, "against") || !t_.other(first - 1, ')')) return false;
    const size_t open = opening(first - 1);
    return open > 0 && open < t_.size() && t_.word(open - 1, "match");
  }

  // INSERT [LOW_PRIORITY | DELAYED | HIGH_PRIORITY] [IGNORE] [INTO] t (a, b),
  // and REPLACE alike: the first token of the target's name; the end when
  // the statement is neither.
  size_t insertTarget() const {
    if (!t_.word(0, "insert") && !t_.word(0, "replace")) return t_.size();
    size_t j = 1;
    while (t_.word(j, "low_priority") || t_.word(j, "delayed") || t_.word(j, "high_priority") || t_.word(j, "ignore"))
      j++;
    if (t_.word(j, "into")) j++;
    return t_.name(j) ? j : t_.size();
  }

  // WITH [RECURSIVE] c (a, b) AS (...), and each later c (a) AS (...) of
  // the list.
  bool cteColumns(size_t first, size_t last, size_t close) const {
    if (first != last || first == 0) return false;
    const size_t p = first - 1;
    if (!t_.word(p, "with") && !t_.word(p, "recursive") && !t_.other(p, ',')) return false;
    return onlyNames(last + 1, close) && t_.word(close + 1, "as") && t_.other(close + 2, '(');
  }

  // A derived table's column list, (SELECT ...) [AS] d (a, b), which
  // MySQL has (MariaDB reads no such text).
  bool derivedColumns(size_t first, size_t last, size_t close) const {
    if (first != last || first == 0 || !onlyNames(last + 1, close)) return false;
    size_t p = first - 1;
    if (t_.word(p, "as")) {
      if (p == 0) return false;
      p--;
    }
    if (!t_.other(p, ')')) return false;
    const size_t open = opening(p);
    return open + 1 < p && (t_.word(open + 1, "select") || t_.word(open + 1, "with") || t_.word(open + 1, "values") ||
                            t_.word(open + 1, "table") || t_.other(open + 1, '('));
  }

  // A type's arguments, which are numbers or texts: CAST(x AS DECIMAL(10, 2)),
  // CONVERT(x, CHAR(10)), WEIGHT_STRING(x AS CHAR(4)), COLUMN_GET(d, 'a' AS
  // DECIMAL(5, 2)), JSON_VALUE(j, '$' RETURNING DECIMAL(5, 2)) and a
  // JSON_TABLE column's type, COLUMNS (a DECIMAL(5, 2) PATH '$').
  bool typeArguments(size_t first, size_t last, size_t close) const {
    if (first != last || first == 0 || close <= last + 2) return false;
    for (size_t j = last + 2; j < close; j++) {
      if (!t_.number(j) && !t_.literal(j) && !t_.other(j, ',')) return false;
    }
    const size_t p = first - 1;
    const size_t open = enclosing(p);
    if (open == 0 || open >= t_.size()) return false;
    const size_t owner = open - 1;
    if (t_.word(p, "as")) {
      return t_.word(owner, "cast") || t_.word(owner, "weight_string") || t_.word(owner, "column_get") ||
             t_.word(owner, "column_create") || t_.word(owner, "column_add");
    }
    if (t_.word(p, "returning")) return t_.word(owner, "json_value");
    // CONVERT(x, type): the first "," inside its parentheses.
    if (t_.other(p, ',')) return t_.word(owner, "convert") && firstComma(open, p);
    // A JSON_TABLE column: its name, then its type.
    return t_.name(p) && p > 0 && (p - 1 == open || (t_.other(p - 1, ',') && enclosing(p - 1) == open)) &&
           jsonTableColumns(owner);
  }

  // JSON_TABLE(doc, '$' COLUMNS (...)) in a FROM list, and the COLUMNS of
  // it and of each NESTED PATH '...' COLUMNS (...) within.
  bool tableFunction(size_t first, size_t last) const {
    if (first != last || first == 0) return false;
    if (t_.word(last, "json_table")) return inFromList(first - 1);
    return jsonTableColumns(last);
  }

  // Whether the COLUMNS word at i follows a path within JSON_TABLE's
  // parentheses in a FROM list.
  bool jsonTableColumns(size_t i) const {
    if (!t_.word(i, "columns") || i == 0 || !t_.literal(i - 1)) return false;
    const size_t open = enclosing(i);
    if (open == 0 || open >= t_.size()) return false;
    if (t_.word(open - 1, "json_table")) return open >= 2 && inFromList(open - 2);
    return jsonTableColumns(open - 1);
  }

  // Whether the token at p (before a name) puts the name in a FROM list:
  // FROM or JOIN, or a "," after one at the same depth.
  bool inFromList(size_t p) const {
    int depth = 0;
    for (size_t j = p + 1; j-- > 0;) {
      if (t_.other(j, ')')) {
        depth++;
      } else if (t_.other(j, '(')) {
        if (depth-- == 0) return false;
      } else if (depth == 0) {
        if (t_.word(j, "from") || t_.word(j, "join")) return true;
        if (!t_.other(j, ',') && j == p) return false;
        for (std::string_view w : {"select", "where", "on", "using", "set", "having", "by", "values", "limit"}) {
          if (t_.word(j, w)) return false;
        }
      }
    }
    return false;
  }

  // The index of the ")" that closes the "(" at open; the end when none.
  size_t matching(size_t open) const { return t_.other(open, '(') ? partner_[open] : t_.size(); }

  // The index of the "(" that the ")" at close closes; the end when none.
  size_t opening(size_t close) const { return t_.other(close, ')') ? partner_[close] : t_.size(); }

  // The index of the innermost "(" still open at token i; the end when
  // none.
  size_t enclosing(size_t i) const { return i < t_.size() ? enclosing_[i] : t_.size(); }

  // Whether the "," at p is the first one just inside the "(" at open.
  bool firstComma(size_t open, size_t p) const {
    for (size_t j = open + 1; j < p; j++) {
      if (t_.other(j, ',') && enclosing(j) == open) return false;
    }
    return enclosing(p) == open;
  }

  // Whether the tokens from the "(" at open to the ")" at close are a
  // list of names: (a, `b`, c).
  bool onlyNames(size_t open, size_t close) const {
    if (close <= open + 1) return false;
    for (size_t j = open + 1; j < close; j++) {
      if ((j - open) % 2 == 1 ? !t_.name(j) || t_.number(j) : !t_.other(j, ',')) return false;
    }
    return (close - open) % 2 == 0;
  }

  Tokens t_;
  connector::ServerRelease server_;
  std::vector<size_t> partner_;    // of each "(" and ")"; the end for other tokens
  std::vector<size_t> enclosing_;  // the innermost "(" open at each token; the end when none
  size_t target_;                  // insertTarget()
};

// MySQL's optimizer hints are comments to the tokens; MAX_EXECUTION_TIME and
// SET_VAR there would set the statement's own time bound.
bool hintLiftsTheBound(std::string_view text) {
  for (size_t at = text.find("/*+"); at != std::string_view::npos; at = text.find("/*+", at + 3)) {
    const size_t end = text.find("*/", at + 3);
    const std::string body =
        text::ToLowerASCII(text.substr(at + 3, end == std::string_view::npos ? std::string_view::npos : end - at - 3));
    if (body.find("max_execution_time") != std::string::npos || body.find("set_var") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// Whether any reading the server may make of the text calls what must not
// run; trusted, when given, gets the names taken for built-ins.
bool unsafeInAnyReading(std::string_view text, const connector::ServerRelease& server,
                        std::vector<std::string>* trusted) {
  if (hintLiftsTheBound(text)) return true;
  // A call in any reading the server may make of the text is a call.
  const auto readings = core::sqltext::RawReadings(text);
  if (!readings) return true;
  for (const core::sqltext::RawReading& r : *readings) {
    if (scan(text, r, server).unsafe(trusted)) return true;
  }
  return false;
}

}  // namespace

CallCheck CheckCalls(std::string_view text, const connector::ServerRelease& server) {
  CallCheck out;
  out.unsafe = unsafeInAnyReading(text, server, &out.trusted);
  if (out.unsafe) out.trusted.clear();
  std::sort(out.trusted.begin(), out.trusted.end());
  out.trusted.erase(std::unique(out.trusted.begin(), out.trusted.end()), out.trusted.end());
  return out;
}

// The router asks this of every sample: it keeps no names.
bool RunsUnsafeCode(std::string_view text, const connector::ServerRelease& server) {
  return unsafeInAnyReading(text, server, nullptr);
}

}  // namespace bw::bw_mysql_metrics::explain::guard
