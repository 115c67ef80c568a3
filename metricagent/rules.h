#pragma once
// The framework's pure set-up rules, kept apart from ConfigInit so each can
// be checked on its own. Any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace bw::metricagent {

// A query id as the options give it: exactly 16 characters are hexadecimal;
// anything else is decimal, and when that fails or gives 0, hexadecimal.
Result<uint64_t> parseQueryID(std::string_view text);

// sample-text-whitelist split at every ", "; ids up to the first element that
// does not parse are kept, and that element's error is returned beside them.
struct Whitelist {
  std::set<uint64_t> ids;
  std::optional<Error> error;
};
Whitelist ParseSampleTextWhitelist(std::string_view list);

// Every "%h" becomes the host id in decimal and every "%t" the host type.
std::string ExpandCredentialsFile(std::string_view path, uint64_t hostID, std::string_view hostType);

// The comment put in front of the agent's own statements.
std::string QueryCommentPrefix(char nameValueDelimiter);

// Host tags are letters, digits and the characters #, _, comma and -.
bool ValidHostTag(std::string_view tag);

// A list as the start-up line shows it: "[a b]".
std::string ListText(const std::vector<std::string>& items);

}  // namespace bw::metricagent
