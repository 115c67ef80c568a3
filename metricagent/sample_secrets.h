#pragma once
// Secrets in query samples. Digests drop every literal, samples do not: a
// sampled "CREATE USER ... IDENTIFIED BY 'pw'", "CREATE SERVER ... OPTIONS
// (PASSWORD 'pw')" or an application's own "UPDATE users SET password =
// 'pw'" would carry the secret to the API or the security gateway, in its
// text and, once explained, in its plan. Secrets stand in too many places
// for a list of statements to find them (prepared and EXECUTE IMMEDIATE
// texts, compound statements, SET STATEMENT ... FOR, routine bodies,
// connection strings, function arguments), so the rule keys on words
// (core::digest::MayCarrySecrets, which the MySQL digests key on too): a
// text that holds one of them anywhere loses all its literals. The sender
// applies it just before a sample leaves the agent (after EXPLAIN, which
// needs the statement as it ran).
//
// Threads: pure; any thread.

#include <string>
#include <string_view>

#include "api-client/records.h"

namespace bw::metricagent {

// What a literal becomes; the same whatever its length.
inline constexpr std::string_view kSecretPlaceholder = "'<secret>'";
// What the password of a URL outside any literal becomes.
inline constexpr std::string_view kURLSecretPlaceholder = "<secret>";

// The text with every literal replaced by kSecretPlaceholder: '...' and
// "..." (after a character-set introducer or X, B or N the prefix stays),
// 0x... and 0b... numbers, and the quoted parts of comments. The session's
// NO_BACKSLASH_ESCAPES is unknown here, so what is a literal when a
// backslash escapes and what is one when it does not are both replaced;
// literals that overlap become one placeholder. A literal cut by truncation
// is replaced up to the end of the text. The password of a URL outside the
// literals becomes kURLSecretPlaceholder.
std::string HideLiterals(std::string_view text);

// HideLiterals(text) when core::digest::MayCarrySecrets(text) (the rule the
// digests share); otherwise the text exactly as it is.
std::string HideSecrets(std::string_view text);

// A server's message with everything from its first quote (' or ") to its
// last replaced by kSecretPlaceholder (to the end when it has one quote):
// messages quote the statement's text without escaping it ("near 'BY
// 'pw'' at line 1"), so only the outermost quotes are sure.
std::string HideQuoted(std::string_view message);

// Hides the secrets of a sample whose captured text may carry them
// (core::digest::MayCarrySecrets): the literals of its text (HideLiterals),
// and in its plan's texts and its EXPLAIN error message the quoted parts
// (HideQuoted), since both quote the statement. A plan that is not JSON is
// dropped.
void HideSampleSecrets(api_client::QuerySample& sample);

}  // namespace bw::metricagent
