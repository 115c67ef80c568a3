#pragma once
// Reading the bodies AWS services and the metadata service answer with:
// size and nesting limits first, then the parser. A malformed or oversize
// body is an error with a short reason, never a crash.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "clock/clock.h"
#include "errors/errors.h"

namespace bw::awsapi {

// Replies nested deeper than this are refused before parsing.
inline constexpr int kMaxReplyDepth = 64;

Result<nlohmann::json> ParseJSONReply(std::string_view body);
Result<std::unique_ptr<pugi::xml_document>> ParseXMLReply(std::string_view body);

// The text of a JSON member that is a string, "" otherwise.
std::string JSONString(const nlohmann::json& obj, std::string_view key);

// The text of the first descendant element with this local name (prefixes
// ignored), "" when none.
std::string XMLText(const pugi::xml_node& node, std::string_view name);
pugi::xml_node XMLChild(const pugi::xml_node& node, std::string_view name);

// "2017-05-17T15:09:54Z" (fractions and numeric offsets accepted).
Result<clock::TimePoint> ParseISO8601(std::string_view text);

}  // namespace bw::awsapi
