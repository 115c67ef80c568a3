#pragma once
// Secrets in query samples. Digests drop every literal, samples do not: a
// sampled "CREATE USER ... IDENTIFIED BY 'pw'", "CREATE SERVER ... OPTIONS
// (PASSWORD 'pw')" or an application's own "UPDATE users SET password =
// 'pw'" would carry the secret to the API or the security gateway, in its
// text and, once explained, in its plan. Secrets stand in too many places
// for a list of statements to find them (prepared and EXECUTE IMMEDIATE
// texts, compound statements, SET STATEMENT ... FOR, routine bodies,
// connection strings, function arguments), so the rule keys on words
// (core::sqltext::MayCarrySecrets, which the MySQL digests key on too): a
// text that holds one of them anywhere loses all its literals, numbers and
// comment bodies (core::sqltext::HideLiterals). The sender
// applies it just before a sample leaves the agent (after EXPLAIN, which
// needs the statement as it ran).
//
// Threads: pure; any thread.

#include "api-client/records.h"

namespace bw::metricagent {

// Hides the secrets of a sample whose captured text may carry them
// (core::sqltext::MayCarrySecrets): the literals, numbers and comment bodies
// of its text (core::sqltext::HideLiterals); in its plan, which quotes the
// statement's expressions unescaped, the quoted parts and numbers of every
// string value (core::sqltext::HidePrinted), while keys, the plan's JSON
// numbers, values that are one number (the server's costs and lengths),
// table names and the plan's own top-level labels keep what they are (bar
// quotes); and in its EXPLAIN error message the quoted parts
// (core::sqltext::HideQuoted). A plan that is not JSON is dropped.
void HideSampleSecrets(api_client::QuerySample& sample);

}  // namespace bw::metricagent
