#pragma once
// SQL digests: the normalised text of a statement, in which literals are "?",
// comments are gone, lists of values are folded and optional parts can be
// stripped. The query identifier is core::ident::IDFromBytes of the digest,
// so every byte of it is part of a query's identity.
//
// Digest calls are reentrant and may run on any number of threads at once;
// they read only the process-wide settings of options.h.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/flags.h"

namespace bw::core::digest {

// A name-value pair read from a /* */ comment, both normalised.
struct Tag {
  std::string Name;
  std::string Value;

  friend bool operator==(const Tag&, const Tag&) = default;
};

struct DigestResult {
  // The normalised text; it reuses the buffer of the text that was passed in.
  std::string Digest;
  // The statement's verb ("select", "insert", ...), possibly empty.
  std::string Verb;
  // Tags of every comment, in order of appearance; never one that may
  // carry a secret (core::sqltext::MayCarrySecrets of the pair as written,
  // its name with what stands before it since the last pair: "api-key=c").
  std::vector<Tag> Tags;
  // The bodies of the /* */ comments as "/* body body */"; only with
  // kCollectComments.
  std::string Comments;
  // The text was longer than the maximum digest length, or further
  // statements were cut off.
  bool Truncated = false;
};

// Digests text with the given flags. The text is taken by value because the
// digest is built in place in its buffer (move a private copy in to avoid a
// copy). delimiters: when the first one is exactly 2 bytes it gives the
// name-value and tag delimiters of the comment tags; otherwise the
// `tag-delimiters` setting applies. Never fails.
DigestResult Digest(std::string text, SqlDigestFlags flags, std::initializer_list<std::string_view> delimiters = {});

// How many leading bytes of a text of n bytes a digest with these flags
// reads under the current maximum digest length (the limit and the bytes
// behind it that finish a word or literal crossing it). Nothing after them
// can reach the digest.
std::size_t ScannedLength(std::size_t n, SqlDigestFlags flags);

// The verb of a digest: after any blanks, '(' and executable-comment blocks,
// the run of a-z and '_' that starts with a-z; empty when none, or when a
// byte of 0x7F or above follows the run.
std::string_view getVerb(std::string_view digest);

}  // namespace bw::core::digest
