#pragma once
// The /* */ comment reader with its name-value tags, and the normalisation of
// tag names and values. Internal to core/digest.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"

namespace bw::core::digest {

struct CommentSkip {
  std::size_t skip = 0;         // bytes up to and including "*/" and the blanks after it
  bool blanksFollowed = false;  // at least one blank followed "*/"
};

// Reads the comment at the start of text (which starts with "/*"): appends its
// tags to tags and, when collector is not null, its body to *collector.
// Unterminated comments run to the end of text and give no tags. A pair
// that may carry a secret as written (MayCarrySecrets of its name,
// delimiter and value, with all that stands before the name since the last
// pair, so that "api-key=c" read as the name "key" is judged whole), or
// whose name names a credential (NamesACredential: sst_auth), is left out.
CommentSkip skipDashStarComment(std::string_view text, std::vector<Tag>& tags, char nameValue, char tagDelim,
                                SqlDigestFlags flags, std::string* collector);

// Normalises a tag name or value: a-z, 0-9 and '_' stay, A-Z are lower-cased,
// any other run of bytes becomes one '_' (none at the start). With cutByWord,
// the first word is cut before its numbers or trailing hex run instead.
std::string digestValue(std::string_view value, bool cutByWord);

}  // namespace bw::core::digest
