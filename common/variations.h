#pragma once
// Endpoint and credential variations: credentials delivered for a server are
// often slightly wrong for where the agent runs ("localhost" where only
// 127.0.0.1 answers, a wildcard bind address, another listener's port, a
// user without password). These functions turn one credential map and the
// server's listening addresses (the binding text, "host:port,host:port")
// into alternatives worth trying, most likely first; prune alternatives a
// failure made pointless; make database-name alternatives; and render
// credentials for logs without their password.
//
// Every function works on its arguments only; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace bw::common {

// A credential map: "user", "pass", "host", "port", "unix", "db",
// "sslEnabled", "sslCA", "sslCert", "sslKey", "source", "source_db", "root";
// other keys pass through.
using Creds = std::map<std::string, std::string>;

// The value of key, "" when absent.
std::string_view Get(const Creds& c, std::string_view key);

// The base with the replacements applied (a new map).
Creds Variation(const Creds& base, const Creds& replacements);

// Host and port alternatives of c, in the order to try them; the first is c
// itself when it names both a host and a port.
std::vector<Creds> EndpointVariations(const Creds& c, std::string_view binding);

// Endpoint alternatives crossed with user and password alternatives, scored
// against c (and, for credentials from the environment, the binding) and
// sorted highest first. Credentials from the file get no extra users or
// passwords.
std::vector<Creds> PrioritizedEndpointVariations(const Creds& c, std::string_view binding,
                                                 const std::vector<std::string>& extra_users,
                                                 const std::vector<std::string>& extra_passwords);

// c with "db" replaced by each name in turn, leaving out c's own "db" and
// repeats.
std::vector<Creds> DatabaseVariations(const Creds& c, const std::vector<std::string>& names);

// After entry i failed with err: a name-resolution failure clears every
// later entry with the same host; a refused connection every later entry
// with the same host and port. Other errors change nothing. The list keeps
// its length.
void PruneEndpoints(std::vector<std::optional<Creds>>& list, size_t i, const Error& err);

// A copy with "pass" shown as "****" (or "***" when it was empty).
Creds MaskPass(const Creds& c);
// "user:pass@host:port/db"; with mask the password reads "****" ("***" when
// empty). Every log line uses mask on.
std::string LoggingDSN(const Creds& c, bool mask);
// The quoted key-value pairs of the masked map in key order, for debug lines.
std::string MaskedText(const Creds& c);

// "authenticated with creds ..." (or "(variation i) authenticated ..."),
// noting the database the caller asked for when another one worked.
void LogConnSuccess(const Creds& c, size_t variation, std::string_view asked_db, std::string_view suffix);
// "<prefix><creds> with <kind>: <error><suffix>" as a warning.
void LogConnFailure(std::string_view prefix, std::string_view suffix, const Creds& c, const Error& err);

}  // namespace bw::common
