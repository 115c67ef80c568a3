#include "bw-mysql-metrics/explain/guard/locking_read.h"

#include <initializer_list>
#include <vector>

#include "core/digest/raw_tokens.h"

namespace bw::bw_mysql_metrics::explain::guard {

namespace {

using core::digest::IsWord;
using core::digest::RawToken;

bool wordsAt(std::string_view text, const std::vector<RawToken>& tokens, size_t i,
             std::initializer_list<std::string_view> words) {
  if (i + words.size() > tokens.size()) return false;
  for (std::string_view w : words) {
    if (!IsWord(text, tokens[i++], w)) return false;
  }
  return true;
}

bool lockingClause(std::string_view text, const core::digest::RawReading& reading) {
  const std::vector<RawToken> tokens = core::digest::RawTokens(text, reading);
  for (size_t i = 0; i < tokens.size(); i++) {
    if (wordsAt(text, tokens, i, {"for", "update"}) || wordsAt(text, tokens, i, {"for", "share"}) ||
        wordsAt(text, tokens, i, {"lock", "in", "share", "mode"})) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool HasLockingRead(std::string_view text) {
  const auto readings = core::digest::RawReadings(text);
  if (!readings) return true;
  for (const core::digest::RawReading& r : *readings) {
    if (lockingClause(text, r)) return true;
  }
  return false;
}

}  // namespace bw::bw_mysql_metrics::explain::guard
