#pragma once
// The scan of a text under many readings at once, in one pass (see
// literal_scan.cc): the secret rule's HideLiterals, and the literals and
// comments the MySQL digest hides where the readings disagree.

#include <optional>
#include <string>
#include <string_view>

#include "core/sqltext/raw_tokens.h"

namespace bw::core::sqltext::internal {

// The text with the literals, numbers and comment bodies of every reading
// of it (the settings of RawReadings, and at each place where a byte may
// stand for others, both ways) replaced, as HideByReadings(text, true)
// would give where it can list the readings; nothing when the settings
// cannot be listed (internal::SettingReadings).
std::optional<std::string> HideByScan(std::string_view text);

// The text with the literals in quotes ('...', "...", and "..." names
// under ANSI_QUOTES) and the comment bodies of every reading replaced by
// with, as HideByScan reads them, overlapping or touching ones as one (a
// run shorter than with keeps its first byte when that is a quote, a lone
// one opening a literal at the end, and becomes a blank otherwise: no text
// grows); nothing as there. Two kinds of comment stay: the body of a
// versioned comment that a reading skips for its version, which the
// readings that run it read as statement text (its literals and comments
// are theirs), and, with keepShared, a "/* */" comment that every reading
// reads alike, from the same "/*" to the same "*/" (not where a place is
// read both ways).
std::optional<std::string> LiteralsAndCommentsReplaced(std::string_view text, std::string_view with,
                                                       bool keepShared);

// Whether the text has a place a byte may stand for others or a character
// set reads apart: "--" before a byte from 0x7F up or '?', a '?' or a byte
// that may lead a two-byte character before '\\' or '`'.
bool HasPlacesReadBothWays(std::string_view text);

}  // namespace bw::core::sqltext::internal
