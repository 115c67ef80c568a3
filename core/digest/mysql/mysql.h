#pragma once
// The MySQL front end of the digest library: every digest the agent makes of
// MySQL statements goes through here, with one flag value (kMysql), so that
// the processlist, performance_schema, the slow log and InnoDB status agree on
// the query identifier of a statement. Safe from any thread.
//
// The scanner reads a text as one session does: backslash escapes on,
// "..." a string, UTF-8, its own rule for executable comments. A session
// may read it otherwise (NO_BACKSLASH_ESCAPES, ANSI_QUOTES, another
// character set, another server or version: core::sqltext::RawReadings),
// and a text does not say which. Where those readings put literals, names
// or comments elsewhere than the scanner does (a backslash before a quote
// that the readings take apart, a backquoted name holding a backslash,
// which the scanner runs on, literals and all, a place another character
// set or performance_schema's '?' reads apart, a NUL byte, an executable
// comment), and the text may carry a secret
// (core::sqltext::MayCarrySecrets), the digest is taken of the text with
// the literals and comment bodies of every reading replaced by ''
// (overlapping ones as one), so no literal of the statement as it ran, nor
// a comment's words, reaches the digest as words: "CREATE USER a
// IDENTIFIED BY 'x\', b IDENTIFIED BY 'pw'" gives "create user a
// identified by ?" instead of "... by ?pw?", and the ANSI_QUOTES statement
// UPDATE t AS "a\" SET note = 'x' /* " it's a note: password = 'pw' */,
// password = 'pw' WHERE id = 1 "update t as ?" instead of "update t as ?
// it?pw?". What stays: a "/* */" comment every reading reads alike (its
// tags are read), and the body of a versioned comment that some readings
// skip and others run as statement text. Only the bytes the scanner reads
// (core::digest::ScannedLength) are looked at; when that cuts the text,
// the rest is dropped and the result is truncated; a text with more
// comment versions than the readings can list is taken up to its first
// executable comment, truncated. Every other text gets exactly the digest
// of core::digest::Digest, at the cost of a look for a backslash, a '!', a
// '?', a NUL byte or one from 0x7F up. The digest is never longer than the
// text.
//
// A text its source cut (a server that keeps only the start of a
// statement, a reader's line limit) may have held the word in the end left
// out: DigestOfCut takes it for one that may carry a secret whatever its
// words. A cut text that no reading reads apart gets Digest's digest.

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
