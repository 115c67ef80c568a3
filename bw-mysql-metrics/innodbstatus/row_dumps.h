#pragma once
// InnoDB's dumps of a row's fields, as it writes them into a status section
// (the failing row and the parent's closest record of a foreign-key error,
// the locked records of a deadlock): one line per field, " 0: len 4; hex
// 80000001; asc     ;;", a long field cut at 30 (a tuple's at 1000) bytes
// with " (total N bytes)" after it, an empty one " 1: SQL NULL;". The
// bytes are the row's own column values, a password column's among them.
//
// Threads: pure; any thread.

#include <string>
#include <string_view>

namespace bw::bw_mysql_metrics::innodbstatus {

// The text with the bytes of every field dump ("len N; hex H; asc A;")
// replaced: H and A each become core::sqltext::kSecretPlaceholder; field
// numbers, lengths, totals and NULLs stay. A dump whose ascii part does not
// hold the bytes its hex part names (a text cut short) is replaced up to the
// end of its line.
std::string HideRowDumps(std::string_view text);

// A section's text, or a part of it, as it may leave the agent or reach its
// log: HideRowDumps, and when mayCarrySecrets its quoted parts and 0x
// numbers replaced too (core::sqltext::HideQuotedLiterals; InnoDB's own
// figures stay).
std::string HideSectionText(std::string_view text, bool mayCarrySecrets);
// The same, judged by the text's own words (core::sqltext::MayCarrySecrets).
std::string HideSectionText(std::string_view text);

}  // namespace bw::bw_mysql_metrics::innodbstatus
