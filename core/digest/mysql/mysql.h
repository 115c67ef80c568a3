#pragma once
// The MySQL front end of the digest library: every digest the agent makes of
// MySQL statements goes through here, with one flag value (kMysql), so that
// the processlist, performance_schema, the slow log and InnoDB status agree on
// the query identifier of a statement. Safe from any thread.
//
// The scanner reads a backslash inside quotes as an escape; a session under
// NO_BACKSLASH_ESCAPES does not, and a text does not say which it ran under.
// Where the two readings put the literals in different places (only ever
// where a backslash stands right before a quote), or a backquoted name holds
// a backslash (which the scanner also reads as an escape, running the name
// on, literals and all), and the text may carry a secret
// (core::sqltext::MayCarrySecrets), the digest is taken of the text with the
// literals of both readings replaced by '' (overlapping ones as one), so no
// literal of the statement as it ran reaches the digest as words: "CREATE
// USER a IDENTIFIED BY 'x\', b IDENTIFIED BY 'pw'" gives "create user a
// identified by ?" instead of "... by ?pw?". Only the bytes the scanner
// reads (core::digest::ScannedLength) are looked at; when that cuts the
// text, the rest is dropped and the result is truncated. Every other text
// gets exactly the digest of core::digest::Digest, at the cost of a look
// for a backslash. The digest is never longer than the text.
//
// A text its source cut (a server that keeps only the start of a
// statement, a reader's line limit) may have held the word in the end left
// out: DigestOfCut takes it for one that may carry a secret whatever its
// words, here and where another character set or performance_schema's '?'
// reads a text apart. A cut text without such a place gets Digest's digest.

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/digest/digest.h"
#include "core/digest/flags.h"

namespace bw::core::digest::mysql {

// The flags of every MySQL digest.
inline constexpr SqlDigestFlags kFlags = kMysql;

// core::digest::Digest(text, kFlags, delimiters), with the rule above.
DigestResult Digest(std::string text, std::initializer_list<std::string_view> delimiters = {});

// Digest of a text whose end was never seen, as one that may carry a
// secret.
DigestResult DigestOfCut(std::string text, std::initializer_list<std::string_view> delimiters = {});

// core::digest::Digest with kFlags, the bits of add set and then the bits of
// remove cleared (the EXPLAIN check adds kNoLengthLimit), with the rule above.
DigestResult TweakedDigest(std::string text, SqlDigestFlags add, SqlDigestFlags remove,
                           std::initializer_list<std::string_view> delimiters = {});

}  // namespace bw::core::digest::mysql
