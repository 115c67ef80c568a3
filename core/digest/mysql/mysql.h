#pragma once
// The MySQL front end of the digest library: every digest the agent makes of
// MySQL statements goes through here, with one flag value (kMysql), so that
// the processlist, performance_schema, the slow log and InnoDB status agree on
// the query identifier of a statement. Safe from any thread.

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/digest/digest.h"
#include "core/digest/flags.h"

namespace bw::core::digest::mysql {

// The flags of every MySQL digest.
inline constexpr SqlDigestFlags kFlags = kMysql;

// core::digest::Digest(text, kFlags, delimiters).
DigestResult Digest(std::string text, std::initializer_list<std::string_view> delimiters = {});

// core::digest::Digest with kFlags, the bits of add set and then the bits of
// remove cleared (the EXPLAIN check adds kNoLengthLimit).
DigestResult TweakedDigest(std::string text, SqlDigestFlags add, SqlDigestFlags remove,
                           std::initializer_list<std::string_view> delimiters = {});

}  // namespace bw::core::digest::mysql
