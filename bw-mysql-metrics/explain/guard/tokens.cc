#include "bw-mysql-metrics/explain/guard/tokens.h"

namespace bw::bw_mysql_metrics::explain::guard {

using core::sqltext::IsWord;
using core::sqltext::RawToken;
using Kind = RawToken::Kind;

bool Tokens::name(size_t i) const {
  if (i >= tokens_.size()) return false;
  const RawToken& t = tokens_[i];
  if (t.kind == Kind::kWord) return true;
  return t.kind == Kind::kQuoted && text_[t.begin] != '\'';
}

bool Tokens::identifier(size_t i) const { return name(i) && !number(i) && !tokens_[i].open; }

bool Tokens::number(size_t i) const {
  if (i >= tokens_.size() || tokens_[i].kind != Kind::kWord) return false;
  for (char c : tokens_[i].In(text_)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool Tokens::literal(size_t i) const {
  return i < tokens_.size() && tokens_[i].kind == Kind::kQuoted && text_[tokens_[i].begin] == '\'';
}

bool Tokens::other(size_t i, char c) const {
  return i < tokens_.size() && tokens_[i].kind == Kind::kOther && text_[tokens_[i].begin] == c;
}

bool Tokens::word(size_t i, std::string_view w) const { return i < tokens_.size() && IsWord(text_, tokens_[i], w); }

bool Tokens::words(size_t i, std::initializer_list<std::string_view> ws) const {
  if (i + ws.size() > tokens_.size()) return false;
  for (std::string_view w : ws) {
    if (!IsWord(text_, tokens_[i++], w)) return false;
  }
  return true;
}

std::string Tokens::unquoted(size_t i) const {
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

}  // namespace bw::bw_mysql_metrics::explain::guard
