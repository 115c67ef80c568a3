#include <cstring>

#include "core/digest/comments_internal.h"
#include "core/digest/lex_internal.h"
#include "core/sqltext/secrets.h"

namespace bw::core::digest {
namespace {

void collect(std::string& collector, std::string_view body) {
  if (collector.empty()) collector = "/* ";
  collector.append(body);
  if (collector.back() != ' ') collector.push_back(' ');
}

std::size_t find(std::string_view s, char c, std::size_t from, std::size_t to) {
  if (from >= to) return std::string_view::npos;
  const void* hit = std::memchr(s.data() + from, c, to - from);
  return hit == nullptr ? std::string_view::npos : static_cast<const char*>(hit) - s.data();
}

// The word of the cut-by-word rule, scanned in place of a private copy.
struct WordPlus {
  std::size_t end = 0;
  std::ptrdiff_t firstDigit = -1;
  std::size_t hexStart = 0;  // start of the trailing run of a-f, 0-9 (and '_')
};

WordPlus skipWordPlus(std::string& s) {
  WordPlus r;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      c |= 0x20;
      s[i] = static_cast<char>(c);
    } else if (c == ':' || c == '=') {
      c = '_';
      s[i] = '_';
    } else if (!isLower(c) && !isDigit(c) && c != '_') {
      break;
    }
    if (isDigit(c) && r.firstDigit < 0) r.firstDigit = static_cast<std::ptrdiff_t>(i);
    if (c >= 'g' && c <= 'z') r.hexStart = i + 1;
  }
  r.end = i;
  return r;
}

}  // namespace

std::string digestValue(std::string_view value, bool cutByWord) {
  if (!cutByWord) {
    // The result is never longer than the value; most values are short
    // and are built on the stack, then copied once.
    char small[64];
    std::string large;
    char* out = small;
    if (value.size() > sizeof small) {
      large.resize(value.size());
      out = large.data();
    }
    std::size_t n = 0;
    for (unsigned char c : value) {
      if (isLower(c) || isDigit(c) || c == '_') {
        out[n++] = static_cast<char>(c);
      } else if (c >= 'A' && c <= 'Z') {
        out[n++] = static_cast<char>(c | 0x20);
      } else if (n > 0 && out[n - 1] != '_') {
        out[n++] = '_';
      }
    }
    if (out == small) return std::string(small, n);
    large.resize(n);
    return large;
  }
  std::string s(value);
  WordPlus w = skipWordPlus(s);
  if (w.end == 0 || w.firstDigit == 0) return {};
  if (w.hexStart == 0 && s.size() >= 4) return {};
  std::size_t cut;
  if (w.firstDigit >= 0) {
    std::size_t d = static_cast<std::size_t>(w.firstDigit);
    cut = (w.hexStart > 0 && w.hexStart < d) ? w.hexStart : d;
  } else {
    cut = (w.hexStart > 0 && w.hexStart + 4 <= w.end) ? w.hexStart : w.end;
  }
  if (cut == s.size() || (cut > 0 && s[cut - 1] == '_')) {
    s.resize(cut);
    return s;
  }
  s[cut] = '_';
  s.resize(cut + 1);
  return s;
}

CommentSkip skipDashStarComment(std::string_view text, std::vector<Tag>& tags, char nameValue, char tagDelim,
                                SqlDigestFlags flags, std::string* collector) {
  CommentSkip r;
  const char* close = nullptr;
  if (text.size() > 3) {
    // "*/" searched from the third byte on.
    std::string_view rest = text.substr(2);
    std::size_t at = rest.find("*/");
    if (at != std::string_view::npos) close = text.data() + 2 + at;
  }
  if (close == nullptr) {
    if (collector != nullptr && text.size() > 2) collect(*collector, text.substr(2));
    r.skip = text.size();
    return r;
  }
  const std::size_t end = static_cast<std::size_t>(close - text.data());
  std::string_view body = text.substr(2, end - 2);
  if (collector != nullptr && !body.empty()) collect(*collector, body);

  if (body.size() >= 3) {
    std::size_t areaEnd = isBlank(at(text, end - 1)) ? end - 1 : end;
    const bool cutNames = flags.Has(kCutTagNames);
    const bool cutValues = flags.Has(kCutTagValues);
    std::size_t pos = 2;
    while (pos < areaEnd) {
      std::size_t d = find(text, nameValue, pos, areaEnd);
      if (d == std::string_view::npos || d == pos) break;
      std::size_t ns = d;
      while (ns > pos && isWordByte(at(text, ns - 1))) --ns;
      if (ns == d) {
        pos = d + 1;
        continue;
      }
      if (d + 1 < areaEnd && text[d + 1] == nameValue) {
        pos = d + 2;
        continue;
      }
      std::size_t vs = d + 1;
      std::size_t ve = find(text, tagDelim, vs, areaEnd);
      if (ve == std::string_view::npos) ve = areaEnd;
      if (ve == vs) {
        pos = ve + 1;
        continue;
      }
      // A tag becomes a metric name: one that may carry a secret is never
      // made. Judged on the raw pair, before normalisation blurs it, and as
      // one text, so a URL split by the delimiter ("mysql://u:pw@h" read
      // with ':') or a word in either half is caught; and with all that
      // stands before the name since the last pair, where the name read
      // starts after the last byte that is no word byte: "api-key=c" and
      // "api key=c" are read as the tag "key", yet say what they hold. A
      // name that names a credential holds one whatever the delimiter
      // ("sst_auth=c" is an assignment to it; "sst_auth:c" is not one).
      if (sqltext::MayCarrySecrets(text.substr(pos, ve - pos)) ||
          sqltext::NamesACredential(text.substr(ns, d - ns))) {
        pos = ve + 1;
        continue;
      }
      std::string name = digestValue(text.substr(ns, d - ns), cutNames);
      if (!name.empty()) {
        std::string value = digestValue(text.substr(vs, ve - vs), cutValues);
        if (!value.empty()) {
          // Comments rarely hold more than a few tags: one allocation for them.
          if (tags.capacity() == 0) tags.reserve(4);
          tags.push_back(Tag{std::move(name), std::move(value)});
        }
      }
      pos = ve + 1;
    }
  }

  std::size_t after = end + 2;
  std::size_t blanks = skipWhitespace(text.substr(after));
  r.skip = after + blanks;
  r.blanksFollowed = blanks > 0;
  return r;
}

}  // namespace bw::core::digest
