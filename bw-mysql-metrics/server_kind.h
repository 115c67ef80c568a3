#pragma once
// Which product the monitored server is, where the two differ in what a
// statement means (names of functions and session variables).

namespace bw::bw_mysql_metrics {

// kUnknown until a connection read the server's version.
enum class ServerKind { kUnknown, kMySQL, kMariaDB };

}  // namespace bw::bw_mysql_metrics
