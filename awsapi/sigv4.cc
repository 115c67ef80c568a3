/*
 * Computes Signature Version 4 headers with OpenSSL's SHA-256 and HMAC. Sign adds the date and
 * token headers, then has CanonicalRequest build the request text (method, encoded path, sorted
 * query, merged headers, body hash) and list the signed header names. It then hashes that text
 * into the string to sign with the credential scope. SigningKey derives the key by chaining HMACs,
 * and Sign keeps the last key per thread. The final HMAC, in lower-case hex, goes into the
 * Authorization header.
 */
#include "awsapi/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <utility>

#include "text/strings.h"

namespace bw::awsapi {
namespace internal {

// Each byte becomes two lower-case digits, high nibble first: byte 171 gives "ab", so the output
// is always twice the input length.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

namespace {

// Returns the raw 32-byte digest, not hex; Sha256Hex adds the hex form where text is needed.
std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// Returns the raw MAC, of the length OpenSSL reports, so it can feed the next step of the key
// chain as a key.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Trims the value and folds each run of blanks inside it into one.
std::string canonicalValue(std::string_view v) {
  // Blanks are dropped as they come and a single space is written only when another character
  // follows, so "  one   two " gives "one two": leading blanks never set the flag and trailing
  // ones are never written.
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Returns -1 for a non-hex character, so percentDecode copies a malformed escape through as
// written.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only a '%' with two hex digits after it is decoded; "%7e" gives "~" and "%zz" stays as it is.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Each key and value is decoded and then encoded again, so "a=%7e1" and "a=~1" produce the same
// text; a part with no '=' gets an empty value.
std::string canonicalQuery(std::string_view query) {
  if (query.empty()) return "";
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  // The loop runs through start equal to the size so that the part after the last '&' is read;
  // empty parts from "&&" are skipped.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(start, amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string_view k = part.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      pairs.emplace_back(URIEncode(percentDecode(k), false), URIEncode(percentDecode(v), false));
    }
    start = amp + 1;
  }
  // Pairs are sorted by encoded key, then by value, so "b=2&a=%7e1&a=0" becomes "a=0&a=~1&b=2".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) { return Hex(sha256(data)); }

// Hex digits are upper case here, unlike Hex; keep_slash is true for the path, so '/' separates
// segments, and false for query parts, where it becomes %2F.
std::string URIEncode(std::string_view s, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::string AmzDate(clock::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r gives UTC, so the stamp does not depend on the process's time zone.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Headers are keyed by lower-cased name in a std::map, so they come out sorted and names that
// differ only in case merge into one entry. Values join with ',' in the order added: host, then
// req.headers, then extra. A Host header listed again in req.headers would therefore be merged
// into the host entry.
std::string CanonicalRequest(const SigningRequest& req, const httpc::Headers& extra, std::string* signed_headers) {
  std::map<std::string, std::string> headers;
  auto add = [&](std::string_view name, std::string_view value) {
    auto [it, fresh] = headers.try_emplace(text::ToLowerASCII(name), canonicalValue(value));
    if (!fresh) it->second += "," + canonicalValue(value);
  };
  add("host", req.host);
  for (const auto& h : req.headers) add(h.name, h.value);
  for (const auto& h : extra) add(h.name, h.value);

  std::string out;
  out.reserve(512 + req.body.size() / 64);
  out += req.method;
  out.push_back('\n');
  // An empty path is signed as "/"; "/a b/c" becomes "/a%20b/c".
  out += URIEncode(req.path.empty() ? "/" : req.path, true);
  out.push_back('\n');
  out += canonicalQuery(req.query);
  out.push_back('\n');
  // signed_headers is an output filled in the same pass as the header lines, so both list the same
  // names in the same order.
  signed_headers->clear();
  for (const auto& [name, value] : headers) {
    out += name;
    out.push_back(':');
    out += value;
    out.push_back('\n');
    if (!signed_headers->empty()) signed_headers->push_back(';');
    *signed_headers += name;
  }
  // The blank line after the header block is part of the canonical form; without it the hash and
  // signature change.
  out.push_back('\n');
  out += *signed_headers;
  out.push_back('\n');
  out += Sha256Hex(req.body);
  return out;
}

// Each HMAC's output is the key of the next: date, region, service, then the fixed terminator,
// starting from the secret with "AWS4" in front.
std::string SigningKey(std::string_view secret, std::string_view date, const Scope& scope) {
  std::string k = hmac("AWS4" + std::string(secret), date);
  k = hmac(k, scope.region);
  k = hmac(k, scope.service);
  return hmac(k, "aws4_request");
}

}  // namespace internal

// Headers come back in a fixed order: X-Amz-Date, X-Amz-Security-Token if there is a token, then
// Authorization. The first two are passed as extra so that they are signed; Authorization is added
// only afterwards.
httpc::Headers Sign(const SigningRequest& req, const Credentials& creds, const Scope& scope, clock::TimePoint now) {
  httpc::Headers added;
  const std::string amz_date = internal::AmzDate(now);
  added.push_back({"X-Amz-Date", amz_date});
  if (!creds.session_token.empty()) added.push_back({"X-Amz-Security-Token", creds.session_token});

  std::string signed_headers;
  const std::string canonical = internal::CanonicalRequest(req, added, &signed_headers);
  // The first eight characters of the stamp are the YYYYMMDD date used in the scope and the key.
  const std::string date = amz_date.substr(0, 8);
  const std::string cred_scope = date + "/" + scope.region + "/" + scope.service + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + cred_scope + "\n" + internal::Sha256Hex(canonical);
  // The key changes once a day per secret, region and service; each thread
  // keeps the last one it derived (four of the five MACs of a signature).
  struct KeyCache {
    std::string secret, date, region, service, key;
  };
  // thread_local means no lock is needed. The key is rebuilt when the cache is empty or when the
  // secret, date, region or service differs from the last call on this thread.
  thread_local KeyCache cache;
  if (cache.key.empty() || cache.secret != creds.secret_access_key || cache.date != date ||
      cache.region != scope.region || cache.service != scope.service) {
    cache = KeyCache{creds.secret_access_key, date, scope.region, scope.service,
                     internal::SigningKey(creds.secret_access_key, date, scope)};
  }
  const std::string& key = cache.key;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(to_sign.data()),
       to_sign.size(), md, &len);
  // The signature is the lower-case hex of the HMAC of the string to sign under the cached key.
  const std::string signature = internal::Hex(std::string_view(reinterpret_cast<const char*>(md), len));
  added.push_back({"Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + cred_scope +
                                        ", SignedHeaders=" + signed_headers + ", Signature=" + signature});
  return added;
}

}  // namespace bw::awsapi
