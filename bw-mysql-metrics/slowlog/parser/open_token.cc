#include "bw-mysql-metrics/slowlog/parser/open_token.h"

namespace bw::bw_mysql_metrics::slowlog::parser::internal {

namespace {

using core::sqltext::RawReading;
using core::sqltext::RawToken;
using core::sqltext::RawTokenReader;

constexpr std::string_view kExecutable = "/*!";

}  // namespace

std::optional<OpenToken> OpenAtEnd(std::string_view text, const RawReading& reading) {
  RawTokenReader r(text, reading, true);
  RawToken t, last;
  bool any = false;
  // Where the executable comment the reader is in began: the "/*" before
  // the first token read inside it.
  size_t body = 0;
  bool inBody = false;
  size_t prevEnd = 0;
  while (r.Next(t)) {
    if (r.InExecutableComment() && !inBody) body = text.rfind("/*", t.begin == 0 ? 0 : t.begin - 1);
    if (body == std::string_view::npos) body = prevEnd;
    inBody = r.InExecutableComment();
    prevEnd = t.end;
    last = t;
    any = true;
  }
  std::string opener;
  size_t begin = text.size();
  if (r.InExecutableComment()) {
    opener = kExecutable;
    begin = inBody ? body : text.rfind("/*");
    if (begin == std::string_view::npos) begin = prevEnd;
  }
  if (any && last.open) {
    // A comment's token is its body: what opened it is a plain "/*" (or a
    // versioned one the server skips, which a "/*" stands for).
    const bool quoted = last.kind == RawToken::Kind::kQuoted;
    opener += quoted ? std::string(1, text[last.begin]) : std::string("/*");
    if (opener.size() == 1 || opener.size() == 2) begin = quoted ? last.begin : text.rfind("/*", last.begin);
    if (begin == std::string_view::npos) begin = prevEnd;
  }
  if (opener.empty()) return std::nullopt;
  return OpenToken{reading, std::move(opener), begin};
}

size_t ContinuedEnd(const OpenToken& open, std::string_view text) {
  std::string joined = open.opener;
  joined += '\n';
  const size_t base = joined.size();
  joined += text;
  const bool body = open.opener.starts_with(kExecutable);
  // The token inside the body, or the body alone.
  const bool inner = open.opener.size() > (body ? kExecutable.size() : 0);
  RawTokenReader r(joined, open.reading, true);
  RawToken t;
  while (r.Next(t)) {
    if (inner) {
      // The first token is the one the opener opened.
      if (t.open) return std::string_view::npos;
      const size_t end = t.end + (t.kind == RawToken::Kind::kComment ? 2 : 0);
      return end > base ? end - base : 0;
    }
    if (!r.InExecutableComment()) return t.begin > base ? t.begin - base : 0;
  }
  if (inner || r.InExecutableComment()) return std::string_view::npos;
  return text.size();
}

}  // namespace bw::bw_mysql_metrics::slowlog::parser::internal
