#include "core/digest/secrets.h"

#include <array>
#include <bit>
#include <cstdint>
#include <iterator>

namespace bw::core::digest {

namespace {

// Parts of a word, lower case. A password is named in columns, options and
// plugins of every spelling (master_password, user_pwd,
// caching_sha2_password, client_secret), and the crypto functions take
// their key beside the data (AES_ENCRYPT(data, key), DECODE(crypt, pw),
// KDF(pw, salt)). A word found where it names no secret only costs the
// text its literals.
constexpr std::string_view kSecretWords[] = {
    "password", "passwd", "pwd",    "secret", "identified", "authentication_string",
    "encrypt",  "decrypt", "encode", "decode", "kdf",
};

constexpr auto kLower = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  return t;
}();

// For each pair of bytes that a secret word can start with (lower case,
// first byte in the low half), the words that start so (a bit per entry of
// kSecretWords). The digests of the slow log ask this of every text that
// holds a backslash: the pairs are rare in SQL ("se" of SELECT aside), so
// most bytes are turned down by one look-up in a small table.
using wordSet = std::uint16_t;
static_assert(std::size(kSecretWords) <= 16);
struct pairEntry {
  std::uint16_t pair = 0;
  wordSet words = 0;
};
constexpr std::size_t kMaxPairsPerByte = 2;
constexpr auto kPairsAt = [] {
  std::array<std::array<pairEntry, kMaxPairsPerByte>, 256> t{};
  for (std::size_t k = 0; k < std::size(kSecretWords); k++) {
    const auto first = static_cast<unsigned char>(kSecretWords[k][0]);
    const auto pair = static_cast<std::uint16_t>(first | static_cast<unsigned char>(kSecretWords[k][1]) << 8);
    for (pairEntry& e : t[first]) {
      if (e.words != 0 && e.pair != pair) continue;
      e.pair = pair;
      e.words |= static_cast<wordSet>(1u << k);
      break;
    }
  }
  return t;
}();

bool wordAt(const unsigned char* b, std::size_t n, wordSet words) {
  while (words != 0) {
    const std::string_view w = kSecretWords[std::countr_zero(words)];
    words &= static_cast<wordSet>(words - 1);
    if (w.size() > n) continue;
    std::size_t m = 2;
    while (m < w.size() && kLower[b[m]] == static_cast<unsigned char>(w[m])) m++;
    if (m == w.size()) return true;
  }
  return false;
}

bool holdsSecretWord(std::string_view text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n < 2) return false;
  for (std::size_t i = 0; i + 1 < n; i++) {
    const auto& entries = kPairsAt[kLower[b[i]]];
    if (entries[0].words == 0) continue;
    const auto pair = static_cast<std::uint16_t>(kLower[b[i]] | kLower[b[i + 1]] << 8);
    for (const pairEntry& e : entries) {
      if (e.pair == pair && wordAt(b + i, n - i, e.words)) return true;
    }
  }
  return false;
}

// Calls found(span) for each URL password until it returns false. The run
// after "://" is skipped whole, so a text full of "://" is still read once.
template <typename F>
void eachURLPassword(std::string_view text, F found) {
  std::size_t at = 0;
  while ((at = text.find("://", at)) != std::string_view::npos) {
    const std::size_t run = at + 3;
    std::size_t end = run;
    while (end < text.size() && static_cast<unsigned char>(text[end]) > 0x20) end++;
    const std::string_view r = text.substr(run, end - run);
    const std::size_t atSign = r.rfind('@');
    const std::size_t colon = r.find(':');
    if (atSign != std::string_view::npos && colon != std::string_view::npos && colon + 1 < atSign) {
      if (!found(TextSpan{run + colon + 1, run + atSign})) return;
    }
    at = end;
  }
}

}  // namespace

bool MayCarrySecrets(std::string_view text) {
  if (holdsSecretWord(text)) return true;
  bool any = false;
  eachURLPassword(text, [&](TextSpan) {
    any = true;
    return false;
  });
  return any;
}

std::vector<TextSpan> URLPasswords(std::string_view text) {
  std::vector<TextSpan> out;
  eachURLPassword(text, [&](TextSpan s) {
    out.push_back(s);
    return true;
  });
  return out;
}

}  // namespace bw::core::digest
