#pragma once
// The comment tag the agent puts on its own statements.

#include <span>
#include <string_view>

#include "core/digest/digest.h"

namespace bw::queryagent::filter {

inline constexpr std::string_view kAgentTagName = "bwopts";
inline constexpr std::string_view kAgentTagValue = "sampleexplain";

// Whether one of the tags marks the agent's own statement.
inline bool IsAgentStatement(std::span<const core::digest::Tag> tags) {
  for (const auto& t : tags) {
    if (t.Name == kAgentTagName && t.Value == kAgentTagValue) return true;
  }
  return false;
}

}  // namespace bw::queryagent::filter
