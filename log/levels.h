#pragma once
// The levels by name, for options that take a level as the help lists it.

#include <optional>
#include <string_view>

#include "log/log.h"

namespace bw::log {

// The level whose ToString name is name in any ASCII case ("debug", "Debug"
// and "DEBUG" alike); none for any other text.
std::optional<LogLevel> LevelByName(std::string_view name);

}  // namespace bw::log
