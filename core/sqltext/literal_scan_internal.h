#pragma once
// The scan of a text under many readings at once, in one pass (see
// literal_scan.cc): the secret rule's HideLiterals, and the literals the
// MySQL digest hides where the readings disagree.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqltext/raw_tokens.h"

namespace bw::core::sqltext::internal {

// The text with the literals, numbers and comment bodies of every reading
// of it (the settings of RawReadings, and at each place where a byte may
// stand for others, both ways) replaced, as HideByReadings(text, true)
// would give where it can list the readings; nothing when the settings
// cannot be listed (internal::SettingReadings).
std::optional<std::string> HideByScan(std::string_view text);

// The text with the literals in quotes ('...', "...") of every reading
// replaced by with, overlapping or touching ones as one (a run shorter
// than with keeps its first byte, so no text grows); nothing as there.
std::optional<std::string> QuotedLiteralsReplaced(std::string_view text, std::string_view with);
// The same for the given readings only (one to kMaxSettingReadings),
// every byte taken as itself: their pairs and questionDash are not asked.
std::string QuotedLiteralsReplaced(std::string_view text, std::string_view with,
                                   const std::vector<RawReading>& readings);

// Whether the text has a place a byte may stand for others or a character
// set reads apart: "--" before a byte from 0x7F up or '?', a '?' or a byte
// that may lead a two-byte character before '\\' or '`'.
bool HasPlacesReadBothWays(std::string_view text);

}  // namespace bw::core::sqltext::internal
