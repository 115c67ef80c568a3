#pragma once
// The writer's two ways of giving a fault file its content and its name
// (tracker.cc and its tests only). Either way the file appears under its name
// whole or not at all, and nothing else is left in the directory: failures
// are logged at WARN and remove what they made.

#include <string>
#include <string_view>

namespace bw::afd::tracker {

enum class written { kDone, kFailed, kNoUnnamedFiles };

// Writes content into a file that has no name in dir and links it as path
// once whole: the name appears last, so an end of the process at any point
// leaves nothing behind. kNoUnnamedFiles, with nothing done or logged, when
// dir's filesystem has no unnamed files. Fails (logged) when path exists,
// whatever it is: nothing is written through a link planted there.
written writeUnnamed(const std::string& dir, const std::string& path, std::string_view content);

// For filesystems without unnamed files: writes content under path plus
// kTempSuffix (created exclusively, never through a link) and renames it to
// path; that name is removed again on every failure after it was made.
written writeNamed(const std::string& path, std::string_view content);

}  // namespace bw::afd::tracker
