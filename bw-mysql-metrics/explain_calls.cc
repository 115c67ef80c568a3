#include "bw-mysql-metrics/explain_calls.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/digest/raw_tokens.h"
#include "text/strings.h"

namespace bw::bw_mysql_metrics {

namespace {

using core::digest::IsWord;
using core::digest::RawToken;
using Kind = RawToken::Kind;

class scan {
 public:
  scan(std::string_view text, const core::digest::RawReading& reading, const ServerRelease& server)
      : text_(text), tokens_(core::digest::RawTokens(text, reading)), server_(server) {}

  // trusted, when given, gets the unqualified names taken for built-ins
  // (lower case; complete only when the text is not unsafe).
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
        if (trusted != nullptr && tokens_[i].kind == Kind::kWord) trusted->push_back(text::ToLowerASCII(tokens_[i].In(text_)));
      }
    }
    return false;
  }

 private:
  // A name followed by "(": a call unless the grammar puts a name with a
  // parenthesised list there (a table's column list, a CTE, a derived
  // table's or a type's arguments).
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

  bool notACall(size_t first, size_t last) const {
    if (first > 0) {
      const size_t p = first - 1;
      // INSERT [LOW_PRIORITY | DELAYED | HIGH_PRIORITY] [IGNORE] [INTO] t (a, b)
      for (std::string_view w : {"into", "insert", "replace", "ignore", "low_priority", "delayed", "high_priority"}) {
        if (IsWord(text_, tokens_[p], w)) return true;
      }
      // x AS alias (a, b), CAST(x AS DECIMAL(10, 2)), WITH [RECURSIVE] c (a) AS (...)
      if (IsWord(text_, tokens_[p], "as") || IsWord(text_, tokens_[p], "with") ||
          IsWord(text_, tokens_[p], "recursive")) {
        return true;
      }
      // (SELECT ...) d (a, b), JSON_TABLE(doc, '$' COLUMNS (...)): no call
      // follows a closing parenthesis or a text directly.
      if (other(p, ')') || literal(p)) return true;
      // The table function, which only a FROM list can name.
      if (IsWord(text_, tokens_[last], "json_table") && inFromList(p)) return true;
    }
    // A later CTE of a WITH list: c (a, b) AS (...).
    const size_t close = matching(last + 1);
    return close + 2 < tokens_.size() && IsWord(text_, tokens_[close + 1], "as") && other(close + 2, '(');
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
  size_t matching(size_t open) const {
    int depth = 0;
    for (size_t j = open; j < tokens_.size(); j++) {
      if (other(j, '(')) depth++;
      if (other(j, ')') && --depth == 0) return j;
    }
    return tokens_.size();
  }

  bool name(size_t i) const {
    if (i >= tokens_.size()) return false;
    const RawToken& t = tokens_[i];
    if (t.kind == Kind::kWord) return true;
    // `f`, and "f" under ANSI_QUOTES; a single-quoted text is never a name.
    return t.kind == Kind::kQuoted && text_[t.begin] != '\'';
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

  bool words(size_t i, std::initializer_list<std::string_view> ws) const {
    if (i + ws.size() > tokens_.size()) return false;
    for (std::string_view w : ws) {
      if (!IsWord(text_, tokens_[i++], w)) return false;
    }
    return true;
  }

  std::string_view text_;
  std::vector<RawToken> tokens_;
  ServerRelease server_;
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
bool unsafeInAnyReading(std::string_view text, const ServerRelease& server, std::vector<std::string>* trusted) {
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

CallCheck CheckCalls(std::string_view text, const ServerRelease& server) {
  CallCheck out;
  out.unsafe = unsafeInAnyReading(text, server, &out.trusted);
  if (out.unsafe) out.trusted.clear();
  std::sort(out.trusted.begin(), out.trusted.end());
  out.trusted.erase(std::unique(out.trusted.begin(), out.trusted.end()), out.trusted.end());
  return out;
}

// The router asks this of every sample: it keeps no names.
bool RunsUnsafeCode(std::string_view text, const ServerRelease& server) {
  return unsafeInAnyReading(text, server, nullptr);
}

}  // namespace bw::bw_mysql_metrics
