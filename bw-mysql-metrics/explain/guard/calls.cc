#include "bw-mysql-metrics/explain/guard/calls.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/digest/raw_tokens.h"
#include "text/strings.h"

namespace bw::bw_mysql_metrics::explain::guard {

namespace {

using core::digest::IsWord;
using core::digest::RawToken;
using Kind = RawToken::Kind;

class scan {
 public:
  scan(std::string_view text, const core::digest::RawReading& reading, const connector::ServerRelease& server)
      : text_(text), tokens_(core::digest::RawTokens(text, reading)), server_(server) {
    // Each parenthesis's partner and each token's innermost open "(", so
    // that every question below about them costs nothing.
    partner_.assign(tokens_.size(), tokens_.size());
    enclosing_.assign(tokens_.size(), tokens_.size());
    std::vector<size_t> open;
    for (size_t i = 0; i < tokens_.size(); i++) {
      if (!open.empty()) enclosing_[i] = open.back();
      if (other(i, '(')) {
        open.push_back(i);
      } else if (other(i, ')') && !open.empty()) {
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
    for (size_t i = 0; i < tokens_.size(); i++) {
      if (words(i, {"next", "value", "for"})) return true;
      // Oracle mode's seq.NEXTVAL draws without a parenthesis, also when
      // the name is quoted (seq.`nextval`, seq."NEXTVAL").
      if (other(i - 1, '.') && name(i)) {
        const std::string n = text::ToLowerASCII(unquoted(i));
        if (n == "nextval" || n == "setval") return true;
      }
      if (name(i) && other(i + 1, '(')) {
        if (unsafeCall(i)) return true;
        if (trusted != nullptr) trusted->push_back(text::ToLowerASCII(unquoted(i)));
      }
    }
    return false;
  }

 private:
  // A name followed by "(": a call unless the statement's grammar puts a
  // table, a column list or a type there.
  bool unsafeCall(size_t i) const {
    size_t first = i;  // the start of a qualified name: a.b.c
    while (first >= 2 && other(first - 1, '.') && name(first - 2)) first -= 2;
    if (notACall(first, i)) return false;
    // A schema-qualified or quoted name is never a built-in.
    if (first != i || tokens_[i].kind == Kind::kQuoted) return true;
    // COUNT (x), with anything between the name and its parenthesis, is a
    // name the server looks up as a stored function.
    const bool atOnce = tokens_[i].end == tokens_[i + 1].begin;
    return !IsSafeBeforeParenthesis(text::ToLowerASCII(tokens_[i].In(text_)), server_, atOnce);
  }

  // Each place the grammar has a name before a parenthesis that calls
  // nothing. A word before the name (HIGH_PRIORITY, IGNORE, AS, ...) says
  // nothing by itself: SELECT HIGH_PRIORITY f() calls f, and the server
  // keeps such modifiers in a view's definition.
  bool notACall(size_t first, size_t last) const {
    const size_t close = matching(last + 1);
    if (close >= tokens_.size()) return false;
    return first == target_ || cteColumns(first, last, close) || derivedColumns(first, last, close) ||
           typeArguments(first, last, close) || tableFunction(first, last) || matchAgainst(first, last);
  }

  // MATCH (a, b) AGAINST ('x'): elsewhere against(1) is a call.
  bool matchAgainst(size_t first, size_t last) const {
    if (first != last || first == 0 || !word(last, "against") || !other(first - 1, ')')) return false;
    const size_t open = opening(first - 1);
    return open > 0 && open < tokens_.size() && word(open - 1, "match");
  }

  // INSERT [LOW_PRIORITY | DELAYED | HIGH_PRIORITY] [IGNORE] [INTO] t (a, b),
  // and REPLACE alike: the first token of the target's name; the end when
  // the statement is neither.
  size_t insertTarget() const {
    if (!word(0, "insert") && !word(0, "replace")) return tokens_.size();
    size_t j = 1;
    while (word(j, "low_priority") || word(j, "delayed") || word(j, "high_priority") || word(j, "ignore")) j++;
    if (word(j, "into")) j++;
    return name(j) ? j : tokens_.size();
  }

  // WITH [RECURSIVE] c (a, b) AS (...), and each later c (a) AS (...) of
  // the list.
  bool cteColumns(size_t first, size_t last, size_t close) const {
    if (first != last || first == 0) return false;
    const size_t p = first - 1;
    if (!word(p, "with") && !word(p, "recursive") && !other(p, ',')) return false;
    return onlyNames(last + 1, close) && word(close + 1, "as") && other(close + 2, '(');
  }

  // A derived table's column list, (SELECT ...) [AS] d (a, b), which
  // MySQL has (MariaDB reads no such text).
  bool derivedColumns(size_t first, size_t last, size_t close) const {
    if (first != last || first == 0 || !onlyNames(last + 1, close)) return false;
    size_t p = first - 1;
    if (word(p, "as")) {
      if (p == 0) return false;
      p--;
    }
    if (!other(p, ')')) return false;
    const size_t open = opening(p);
    return open + 1 < p && (word(open + 1, "select") || word(open + 1, "with") || word(open + 1, "values") ||
                            word(open + 1, "table") || other(open + 1, '('));
  }

  // A type's arguments, which are numbers or texts: CAST(x AS DECIMAL(10, 2)),
  // CONVERT(x, CHAR(10)), WEIGHT_STRING(x AS CHAR(4)), COLUMN_GET(d, 'a' AS
  // DECIMAL(5, 2)), JSON_VALUE(j, '$' RETURNING DECIMAL(5, 2)) and a
  // JSON_TABLE column's type, COLUMNS (a DECIMAL(5, 2) PATH '$').
  bool typeArguments(size_t first, size_t last, size_t close) const {
    if (first != last || first == 0 || close <= last + 2) return false;
    for (size_t j = last + 2; j < close; j++) {
      if (!number(j) && !literal(j) && !other(j, ',')) return false;
    }
    const size_t p = first - 1;
    const size_t open = enclosing(p);
    if (open == 0 || open >= tokens_.size()) return false;
    const size_t owner = open - 1;
    if (word(p, "as")) {
      return word(owner, "cast") || word(owner, "weight_string") || word(owner, "column_get") ||
             word(owner, "column_create") || word(owner, "column_add");
    }
    if (word(p, "returning")) return word(owner, "json_value");
    // CONVERT(x, type): the first "," inside its parentheses.
    if (other(p, ',')) return word(owner, "convert") && firstComma(open, p);
    // A JSON_TABLE column: its name, then its type.
    return name(p) && p > 0 && (p - 1 == open || (other(p - 1, ',') && enclosing(p - 1) == open)) &&
           jsonTableColumns(owner);
  }

  // JSON_TABLE(doc, '$' COLUMNS (...)) in a FROM list, and the COLUMNS of
  // it and of each NESTED PATH '...' COLUMNS (...) within.
  bool tableFunction(size_t first, size_t last) const {
    if (first != last || first == 0) return false;
    if (word(last, "json_table")) return inFromList(first - 1);
    return jsonTableColumns(last);
  }

  // Whether the COLUMNS word at i follows a path within JSON_TABLE's
  // parentheses in a FROM list.
  bool jsonTableColumns(size_t i) const {
    if (!word(i, "columns") || i == 0 || !literal(i - 1)) return false;
    const size_t open = enclosing(i);
    if (open == 0 || open >= tokens_.size()) return false;
    if (word(open - 1, "json_table")) return open >= 2 && inFromList(open - 2);
    return jsonTableColumns(open - 1);
  }

  // Whether the token at p (before a name) puts the name in a FROM list:
  // FROM or JOIN, or a "," after one at the same depth.
  bool inFromList(size_t p) const {
    int depth = 0;
    for (size_t j = p + 1; j-- > 0;) {
      if (other(j, ')')) {
        depth++;
      } else if (other(j, '(')) {
        if (depth-- == 0) return false;
      } else if (depth == 0) {
        if (IsWord(text_, tokens_[j], "from") || IsWord(text_, tokens_[j], "join")) return true;
        if (!other(j, ',') && j == p) return false;
        for (std::string_view w : {"select", "where", "on", "using", "set", "having", "by", "values", "limit"}) {
          if (IsWord(text_, tokens_[j], w)) return false;
        }
      }
    }
    return false;
  }

  // The index of the ")" that closes the "(" at open; the end when none.
  size_t matching(size_t open) const { return other(open, '(') ? partner_[open] : tokens_.size(); }

  // The index of the "(" that the ")" at close closes; the end when none.
  size_t opening(size_t close) const { return other(close, ')') ? partner_[close] : tokens_.size(); }

  // The index of the innermost "(" still open at token i; the end when
  // none.
  size_t enclosing(size_t i) const { return i < tokens_.size() ? enclosing_[i] : tokens_.size(); }

  // Whether the "," at p is the first one just inside the "(" at open.
  bool firstComma(size_t open, size_t p) const {
    for (size_t j = open + 1; j < p; j++) {
      if (other(j, ',') && enclosing(j) == open) return false;
    }
    return enclosing(p) == open;
  }

  // Whether the tokens from the "(" at open to the ")" at close are a
  // list of names: (a, `b`, c).
  bool onlyNames(size_t open, size_t close) const {
    if (close <= open + 1) return false;
    for (size_t j = open + 1; j < close; j++) {
      if ((j - open) % 2 == 1 ? !name(j) || number(j) : !other(j, ',')) return false;
    }
    return (close - open) % 2 == 0;
  }

  bool name(size_t i) const {
    if (i >= tokens_.size()) return false;
    const RawToken& t = tokens_[i];
    if (t.kind == Kind::kWord) return true;
    // `f`, and "f" under ANSI_QUOTES; a single-quoted text is never a name.
    return t.kind == Kind::kQuoted && text_[t.begin] != '\'';
  }

  bool number(size_t i) const {
    if (i >= tokens_.size() || tokens_[i].kind != Kind::kWord) return false;
    for (char c : tokens_[i].In(text_)) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }

  // The name of token i without its quotes (a doubled quote inside stands
  // for one).
  std::string unquoted(size_t i) const {
    const std::string_view t = tokens_[i].In(text_);
    if (tokens_[i].kind != Kind::kQuoted || t.size() < 2) return std::string(t);
    const char q = t.front();
    std::string out;
    for (size_t j = 1; j + 1 < t.size(); j++) {
      out.push_back(t[j]);
      if (t[j] == q && t[j + 1] == q) j++;
    }
    return out;
  }

  bool literal(size_t i) const {
    return i < tokens_.size() && tokens_[i].kind == Kind::kQuoted && text_[tokens_[i].begin] == '\'';
  }

  bool other(size_t i, char c) const {
    return i < tokens_.size() && tokens_[i].kind == Kind::kOther && text_[tokens_[i].begin] == c;
  }

  bool word(size_t i, std::string_view w) const { return i < tokens_.size() && IsWord(text_, tokens_[i], w); }

  bool words(size_t i, std::initializer_list<std::string_view> ws) const {
    if (i + ws.size() > tokens_.size()) return false;
    for (std::string_view w : ws) {
      if (!IsWord(text_, tokens_[i++], w)) return false;
    }
    return true;
  }

  std::string_view text_;
  std::vector<RawToken> tokens_;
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
  const auto readings = core::digest::RawReadings(text);
  if (!readings) return true;
  for (const core::digest::RawReading& r : *readings) {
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
