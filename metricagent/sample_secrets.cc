#include "metricagent/sample_secrets.h"

#include <initializer_list>
#include <vector>

#include "core/digest/raw_tokens.h"

namespace bw::metricagent {

namespace {

using core::digest::IsWord;
using core::digest::RawToken;
using Kind = core::digest::RawToken::Kind;

class statementScan {
 public:
  statementScan(std::string_view text, const std::vector<RawToken>& tokens, size_t begin, size_t end)
      : text_(text), tokens_(tokens), begin_(begin), end_(end) {}

  // Whether the statement starts with the words.
  bool startsWith(std::initializer_list<std::string_view> words) const {
    size_t i = begin_;
    for (std::string_view w : words) {
      if (i >= end_ || !IsWord(text_, tokens_[i++], w)) return false;
    }
    return true;
  }

  bool carriesPasswords() const {
    return startsWith({"create", "user"}) || startsWith({"create", "or", "replace", "user"}) ||
           startsWith({"alter", "user"}) || startsWith({"grant"}) || startsWith({"set", "password"}) ||
           startsWith({"change", "master"}) || startsWith({"change", "replication", "source"}) ||
           startsWith({"start", "slave"}) || startsWith({"start", "replica"});
  }

  // Whether the token at i (a literal) is a password. The tokens before it
  // are looked at without its character-set introducer.
  bool password(size_t i) const {
    if (tokens_[i].kind != Kind::kQuoted || text_[tokens_[i].begin] == '`') return false;
    size_t p = i;
    if (p > begin_ && introducer(tokens_[p - 1], tokens_[p])) p--;
    auto word = [&](size_t back, std::string_view w) { return p >= begin_ + back && IsWord(text_, tokens_[p - back], w); };
    auto other = [&](size_t back, char c) {
      if (p < begin_ + back) return false;
      const RawToken& t = tokens_[p - back];
      return t.kind == Kind::kOther && text_[t.begin] == c;
    };
    if (word(1, "by") || word(1, "as") || word(1, "using") || word(1, "replace")) return true;
    if (word(1, "password") && word(2, "by")) return true;
    if (other(1, '(') && (word(2, "password") || word(2, "old_password"))) return true;
    if (other(1, '=')) {
      if (word(2, "master_password") || word(2, "primary_password") || word(2, "source_password") ||
          word(2, "password")) {
        return true;
      }
      if (startsWith({"set", "password"})) return true;
    }
    return false;
  }

 private:
  // _utf8mb4'...', _binary '...' and N'...': a word that names the
  // literal's character set.
  bool introducer(const RawToken& t, const RawToken& literal) const {
    if (t.kind != Kind::kWord) return false;
    const std::string_view w = t.In(text_);
    return w.front() == '_' || (t.end == literal.begin && (w == "N" || w == "n"));
  }

  std::string_view text_;
  const std::vector<RawToken>& tokens_;
  size_t begin_;
  size_t end_;
};

}  // namespace

std::string HidePasswords(std::string_view text) {
  // Backslash escapes on: under NO_BACKSLASH_ESCAPES a literal can only end
  // sooner, so the replaced part covers it either way.
  const std::vector<RawToken> tokens = core::digest::RawTokens(text, true);
  std::vector<const RawToken*> hide;
  size_t begin = 0;
  while (begin < tokens.size()) {
    size_t end = begin;
    while (end < tokens.size() && !(tokens[end].kind == Kind::kOther && text[tokens[end].begin] == ';')) end++;
    statementScan st(text, tokens, begin, end);
    if (st.carriesPasswords()) {
      for (size_t i = begin; i < end; i++) {
        if (st.password(i)) hide.push_back(&tokens[i]);
      }
    }
    begin = end + 1;
  }
  if (hide.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const RawToken* t : hide) {
    out.append(text.substr(at, t->begin - at));
    out.append(kSecretPlaceholder);
    at = t->end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace bw::metricagent
