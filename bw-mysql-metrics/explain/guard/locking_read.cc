/*
 * Decides whether a statement asks for row locks by reading its raw text under each possible
 * server reading and scanning each reading's tokens for the three locking clauses. One hit under
 * any reading is enough, and so is a text whose readings cannot be listed.
 */
#include "bw-mysql-metrics/explain/guard/locking_read.h"

#include "bw-mysql-metrics/explain/guard/tokens.h"
#include "core/sqltext/raw_tokens.h"

namespace bw::bw_mysql_metrics::explain::guard {

namespace {

bool lockingClause(std::string_view text, const core::sqltext::RawReading& reading) {
  const Tokens tokens(text, reading);
  for (size_t i = 0; i < tokens.size(); i++) {
    if (tokens.words(i, {"for", "update"}) || tokens.words(i, {"for", "share"}) ||
        tokens.words(i, {"lock", "in", "share", "mode"})) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool HasLockingRead(std::string_view text) {
  const auto readings = core::sqltext::RawReadings(text);
  // Too many readings to list is answered true, erring toward treating the text as locking.
  if (!readings) return true;
  for (const core::sqltext::RawReading& r : *readings) {
    if (lockingClause(text, r)) return true;
  }
  return false;
}

}  // namespace bw::bw_mysql_metrics::explain::guard
