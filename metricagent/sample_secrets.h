#pragma once
// Password literals in sample texts. Digests drop every literal, samples do
// not: a sampled "CREATE USER ... IDENTIFIED BY 'pw'" would carry the
// password to the API or the security gateway. The sender replaces them
// just before a sample leaves the agent (after EXPLAIN, which needs the
// statement as it ran).
//
// Threads: pure; any thread.

#include <string>
#include <string_view>

namespace bw::metricagent {

// What a password literal becomes; the same whatever the password's length.
inline constexpr std::string_view kSecretPlaceholder = "'<secret>'";

// The text with each password literal replaced by kSecretPlaceholder, in
// the statements that carry passwords: CREATE [OR REPLACE] USER, ALTER
// USER, GRANT, SET PASSWORD, CHANGE MASTER, CHANGE REPLICATION SOURCE,
// START SLAVE and START REPLICA. The literals are the quoted text after
// IDENTIFIED BY [PASSWORD], after the plugin's BY, AS or USING (of
// IDENTIFIED WITH|VIA and of each OR), after REPLACE, inside PASSWORD(...)
// and OLD_PASSWORD(...), after "=" in SET PASSWORD, and after
// MASTER_PASSWORD, PRIMARY_PASSWORD, SOURCE_PASSWORD or PASSWORD and "=".
// Single- and double-quoted literals, with a character-set introducer or
// not; a literal the text ends in (cut by truncation) is replaced up to the
// end. Everything else, other statements included, stays as it is.
std::string HidePasswords(std::string_view text);

}  // namespace bw::metricagent
