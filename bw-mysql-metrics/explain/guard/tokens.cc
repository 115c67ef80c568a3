#include "bw-mysql-metrics/explain/guard/tokens.h"

#include <algorithm>
#include <utility>

namespace bw::bw_mysql_metrics::explain::guard {

using core::sqltext::IsWord;
using core::sqltext::RawToken;
using Kind = RawToken::Kind;

namespace {

bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool hexDigit(unsigned char c) { return digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool binDigit(unsigned char c) { return c == '0' || c == '1'; }

// Reads the raw tokens' words as the server's lexer does (tokens.h). A
// word is a run of the bytes the server takes for a name's (its
// identifier bytes), so a position inside a raw word is one of those and
// the end of a raw word is not; a number that goes on past its word
// (1.5, 1e+3) runs over '.', '+', '-' and digits, which the raw reader
// gives as tokens of their own.
class serverWords {
 public:
  serverWords(std::string_view text, const std::vector<RawToken>& raw) : text_(text), raw_(raw) {}

  void read(std::vector<RawToken>& tokens, std::vector<bool>& numbers, bool& unreadable) {
    size_t from = 0;                         // where the word at r goes on, after a number that ended inside it
    size_t nameAt = std::string_view::npos;  // a word that starts here is a name whatever its form
    for (size_t r = 0; r < raw_.size();) {
      const RawToken& t = raw_[r];
      const size_t begin = std::max(from, t.begin);
      from = 0;
      if (t.kind != Kind::kWord) {
        const bool dotBeforeWord = t.kind == Kind::kOther && text_[t.begin] == '.' && r + 1 < raw_.size() &&
                                   raw_[r + 1].kind == Kind::kWord && raw_[r + 1].begin == t.end;
        if (dotBeforeWord && !afterName(tokens, numbers, t.begin) && digit(at(t.end))) {
          // .5: a number from the '.'.
          size_t end = t.end;
          while (digit(at(end))) end++;
          end = exponent(end, unreadable);
          push(tokens, numbers, t.begin, end, true);
          r = resume(r, end, from);
          continue;
        }
        // After a name at once and before a word at once the '.' joins
        // the two, whatever the word; elsewhere before a word that does not
        // start with a digit too.
        if (dotBeforeWord) nameAt = t.end;
        tokens.push_back(t);
        numbers.push_back(false);
        r++;
        continue;
      }
      if (begin == nameAt) {
        push(tokens, numbers, begin, t.end, false);
        r++;
        continue;
      }
      const auto [end, number] = word(begin, t.end, unreadable);
      push(tokens, numbers, begin, end, number);
      r = resume(r, end, from);
    }
  }

 private:
  unsigned char at(size_t i) const { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0; }

  // Whether the token before pos is an unquoted name that ends at pos.
  static bool afterName(const std::vector<RawToken>& tokens, const std::vector<bool>& numbers, size_t pos) {
    return !tokens.empty() && tokens.back().kind == Kind::kWord && !numbers.back() && tokens.back().end == pos;
  }

  static void push(std::vector<RawToken>& tokens, std::vector<bool>& numbers, size_t begin, size_t end, bool number) {
    tokens.push_back({Kind::kWord, begin, end, false});
    numbers.push_back(number);
  }

  // The raw token to read next once the text up to end is read: the
  // tokens within it are done; one that goes on past it goes on from end.
  size_t resume(size_t r, size_t end, size_t& from) const {
    while (r < raw_.size() && raw_[r].end <= end) r++;
    if (r < raw_.size() && raw_[r].begin < end) from = end;
    return r;
  }

  // A real number's exponent from end, when it has one: e or E, a sign,
  // digits. Without its digits the server refuses the text.
  size_t exponent(size_t end, bool& unreadable) const {
    if ((at(end) | 0x20) != 'e') return end;
    size_t k = end + 1;
    if (at(k) == '+' || at(k) == '-') k++;
    if (!digit(at(k))) {
      unreadable = true;
      return end;
    }
    while (digit(at(k))) k++;
    return k;
  }

  // The word from begin (up to wordEnd) as the server reads it from the
  // start of a token: its end, and whether it is a number.
  std::pair<size_t, bool> word(size_t begin, size_t wordEnd, bool& unreadable) const {
    if (!digit(at(begin))) return {wordEnd, false};
    // 0x and 0b forms (lower case only), with a digit, to the word's end.
    for (const auto& [marker, isDigit] : {std::pair{'x', &hexDigit}, std::pair{'b', &binDigit}}) {
      if (at(begin) != '0' || at(begin + 1) != marker) continue;
      size_t k = begin + 2;
      while (k < wordEnd && isDigit(at(k))) k++;
      return {wordEnd, k == wordEnd && k - begin >= 3};
    }
    size_t k = begin;
    while (k < wordEnd && digit(at(k))) k++;
    if (k == wordEnd) {
      // Digits alone; with a '.' after them, a real number (MariaDB reads
      // 1..5 as 1, '.' and .5).
      if (at(k) != '.' || at(k + 1) == '.') return {k, true};
      k++;
      while (digit(at(k))) k++;
      return {exponent(k, unreadable), true};
    }
    // 1e3, 1E+3: an exponent with its digits ends the number; anything
    // else of letters and digits is a name.
    if ((at(k) | 0x20) == 'e') {
      size_t d = k + 1;
      if (at(d) == '+' || at(d) == '-') d++;
      if (digit(at(d))) {
        while (digit(at(d))) d++;
        return {d, true};
      }
    }
    return {wordEnd, false};
  }

  std::string_view text_;
  const std::vector<RawToken>& raw_;
};

}  // namespace

Tokens::Tokens(std::string_view text, const core::sqltext::RawReading& reading) : text_(text) {
  const std::vector<RawToken> raw = core::sqltext::RawTokens(text, reading);
  tokens_.reserve(raw.size());
  numbers_.reserve(raw.size());
  serverWords(text, raw).read(tokens_, numbers_, unreadable_);
}

bool Tokens::name(size_t i) const {
  if (i >= tokens_.size()) return false;
  const RawToken& t = tokens_[i];
  if (t.kind == Kind::kWord) return true;
  return t.kind == Kind::kQuoted && text_[t.begin] != '\'';
}

bool Tokens::identifier(size_t i) const { return name(i) && !number(i) && !tokens_[i].open; }

bool Tokens::number(size_t i) const { return i < tokens_.size() && numbers_[i]; }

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
