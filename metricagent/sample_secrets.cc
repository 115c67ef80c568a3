#include "metricagent/sample_secrets.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest/raw_tokens.h"
#include "core/digest/secrets.h"

namespace bw::metricagent {

namespace {

using core::digest::RawToken;
using Kind = core::digest::RawToken::Kind;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// A part of the text to replace: a literal, or the password of a URL.
struct span {
  size_t begin = 0;
  size_t end = 0;
  bool literal = true;
};

// The passwords of URLs, outside literals or in them.
void urlPasswords(std::string_view text, std::vector<span>& out) {
  for (const core::digest::TextSpan& p : core::digest::URLPasswords(text)) out.push_back({p.Begin, p.End, false});
}

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f'); }

// 0x7077 and 0b0111: the same values as X'7077' and B'0111'.
bool numberLiteral(std::string_view w) {
  if (w.size() < 3 || w[0] != '0') return false;
  const std::string_view digits = w.substr(2);
  if (lower(w[1]) == 'x') return std::all_of(digits.begin(), digits.end(), hexDigit);
  if (lower(w[1]) == 'b') return digits.find_first_not_of("01") == std::string_view::npos;
  return false;
}

// The quoted parts of a comment's body: a quote runs to its match or to the
// comment's end. Nothing is a literal there for the server, but people
// write passwords into comments too.
void quotedInComment(std::string_view text, const RawToken& c, bool backslashEscapes, std::vector<span>& out) {
  for (size_t i = c.begin; i < c.end; i++) {
    const char q = text[i];
    if (q != '\'' && q != '"') continue;
    size_t j = i + 1;
    while (j < c.end) {
      if (backslashEscapes && text[j] == '\\') {
        j += 2;
      } else if (text[j] == q && j + 1 < c.end && text[j + 1] == q) {
        j += 2;
      } else if (text[j++] == q) {
        break;
      }
    }
    j = std::min(j, c.end);
    out.push_back({i, j});
    i = j - 1;
  }
}

// The literals of the text as the server reads it with or without
// backslash escapes.
void literals(std::string_view text, bool backslashEscapes, std::vector<span>& out) {
  for (const RawToken& t : core::digest::RawTokensAndComments(text, backslashEscapes)) {
    switch (t.kind) {
      case Kind::kQuoted:
        if (text[t.begin] != '`') out.push_back({t.begin, t.end});
        break;
      case Kind::kWord:
        if (numberLiteral(t.In(text))) out.push_back({t.begin, t.end});
        break;
      case Kind::kComment:
        quotedInComment(text, t, backslashEscapes, out);
        break;
      case Kind::kOther:
        break;
    }
  }
}

void hideQuotedStrings(nlohmann::ordered_json& v) {
  if (v.is_string()) {
    v = HideQuoted(v.get_ref<const std::string&>());
  } else if (v.is_structured()) {
    for (auto& e : v) hideQuotedStrings(e);
  }
}

}  // namespace

std::string HideLiterals(std::string_view text) {
  std::vector<span> spans;
  literals(text, true, spans);
  literals(text, false, spans);
  urlPasswords(text, spans);
  std::sort(spans.begin(), spans.end(), [](const span& a, const span& b) { return a.begin < b.begin; });

  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t i = 0; i < spans.size();) {
    span merged = spans[i++];
    while (i < spans.size() && spans[i].begin <= merged.end) {
      merged.end = std::max(merged.end, spans[i].end);
      merged.literal = merged.literal || spans[i].literal;
      i++;
    }
    out.append(text.substr(at, merged.begin - at));
    out.append(merged.literal ? kSecretPlaceholder : kURLSecretPlaceholder);
    at = merged.end;
  }
  out.append(text.substr(at));
  return out;
}

std::string HideSecrets(std::string_view text) {
  return core::digest::MayCarrySecrets(text) ? HideLiterals(text) : std::string(text);
}

std::string HideQuoted(std::string_view message) {
  const size_t first = message.find_first_of("'\"");
  if (first == std::string_view::npos) return std::string(message);
  const size_t last = message.find_last_of("'\"");
  const size_t end = last == first ? message.size() : last + 1;
  std::string out(message.substr(0, first));
  out.append(kSecretPlaceholder);
  out.append(message.substr(end));
  return out;
}

void HideSampleSecrets(api_client::QuerySample& sample) {
  if (sample.Text) sample.Text = HideLiterals(*sample.Text);
  if (sample.Plan && !sample.Plan->empty()) {
    auto plan = nlohmann::ordered_json::parse(*sample.Plan, nullptr, /*allow_exceptions=*/false);
    if (plan.is_discarded()) {
      sample.Plan.reset();
    } else {
      hideQuotedStrings(plan);
      sample.Plan = plan.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
  }
  if (sample.ExplainError) sample.ExplainError->Message = HideQuoted(sample.ExplainError->Message);
}

}  // namespace bw::metricagent
