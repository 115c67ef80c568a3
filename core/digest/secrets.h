#pragma once
// Words that mark a statement's text as one that may carry a secret. Both
// the query samples (which then lose every literal) and the MySQL digests
// (which then take no chance on the session's backslash reading) key on the
// same rule, so that what one treats as a secret the other does too.
//
// Threads: pure functions; any thread.

#include <cstddef>
#include <string_view>
#include <vector>

namespace bw::core::digest {

// Whether the text may carry a secret: it holds, anywhere (in literals and
// comments too) and in any case, a word containing one of PASSWORD, PASSWD,
// PWD, SECRET, IDENTIFIED, AUTHENTICATION_STRING, ENCRYPT, DECRYPT, ENCODE,
// DECODE or KDF (the last five: the functions that take a key or a
// password), or a URL with a password ("scheme://user:pw@host").
bool MayCarrySecrets(std::string_view text);

// Byte offsets [Begin, End) into a text.
struct TextSpan {
  std::size_t Begin = 0;
  std::size_t End = 0;

  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// The passwords of the URLs in the text, in order: after "://", in the run
// of bytes up to white space, what lies between the first ':' and the last
// '@' (a password may hold '@' or '/' where the server's own parser allows
// it). Never empty spans.
std::vector<TextSpan> URLPasswords(std::string_view text);

}  // namespace bw::core::digest
