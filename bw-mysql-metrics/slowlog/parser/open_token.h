#pragma once
// A text read as the rest of a token the text before it left open: the
// slow log prints statements raw, so a literal, a quoted name or a comment
// may hold what looks like the log's own entries, and the text after such
// an entry may begin inside it.
//
// Threads: pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqltext/raw_tokens.h"

namespace bw::bw_mysql_metrics::slowlog::parser::internal {

// Where a text ends inside a token under one reading, as the bytes that
// open such a token ("'", "\"", "`", "/*"), after "/*!" when that token
// lies inside an executable comment's body, or "/*!" alone for the body.
struct OpenToken {
  core::sqltext::RawReading reading;
  std::string opener;
  // Where in the text read the token (or the body) begins.
  size_t begin = 0;
};

// The token text ends inside under reading, if it does.
std::optional<OpenToken> OpenAtEnd(std::string_view text, const core::sqltext::RawReading& reading);

// Where text, read as going on inside the open token after a line break,
// leaves it: the offset just past the bytes that close it, or npos when
// it never does.
size_t ContinuedEnd(const OpenToken& open, std::string_view text);

}  // namespace bw::bw_mysql_metrics::slowlog::parser::internal
