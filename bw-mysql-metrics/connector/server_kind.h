#pragma once
// Which product and version the monitored server is, where they change
// what a statement means (which names are built-in functions, which words
// the grammar reserves, names of session variables).

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace bw::bw_mysql_metrics::connector {

// kUnknown until a connection read the server's version.
enum class ServerKind { kUnknown, kMySQL, kMariaDB };

// A version as servers number it in versioned comments: 100611 is 10.6.11,
// 80021 is 8.0.21. A minor or patch number above 99 counts as 99.
constexpr std::uint32_t VersionNumber(int major, int minor, int patch) {
  auto part = [](int n) { return static_cast<std::uint32_t>(std::clamp(n, 0, 99)); };
  return static_cast<std::uint32_t>(std::max(major, 0)) * 10000 + part(minor) * 100 + part(patch);
}

// The monitored server: its product and version. A plain value, small
// enough for a lock-free atomic.
struct ServerRelease {
  ServerKind kind = ServerKind::kUnknown;
  std::uint32_t version = 0;  // VersionNumber; 0 when not known
  bool operator==(const ServerRelease&) const = default;
};
static_assert(std::atomic<ServerRelease>::is_always_lock_free);

}  // namespace bw::bw_mysql_metrics::connector
