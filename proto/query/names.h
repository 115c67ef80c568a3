#pragma once
// Names every source of captured queries must spell alike: the database
// texts of executions without one, and the metric names of one query. The
// EXPLAIN path compares against the same constants, so a changed spelling
// changes every user at once.

#include <cstdint>
#include <string>
#include <string_view>

namespace bw::proto::query {

// The database of an execution whose connection had none selected.
inline constexpr char kNullDatabase[] = "null_database";
// The database of an execution whose source could not tell it.
inline constexpr char kUnknownDatabase[] = "unknown_database";

// The start of every metric name of one query.
inline constexpr std::string_view kQueryMetricPrefix = "host.queries.q.";

// Appends "host.queries.q.<id>", the identifier as 16 lower-case hexadecimal
// digits: the prefix of one query's metric names.
inline void AppendQueryMetricPrefix(std::string& out, uint64_t id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[16];
  for (int i = 15; i >= 0; --i, id >>= 4) buf[i] = kDigits[id & 0xf];
  out.append(kQueryMetricPrefix).append(buf, sizeof buf);
}

// "host.queries.q.<id>.time_us": the metric of a query's execution time,
// which events about one query name.
inline std::string QueryTimeMetric(uint64_t id) {
  std::string name;
  name.reserve(kQueryMetricPrefix.size() + 16 + 8);
  AppendQueryMetricPrefix(name, id);
  name.append(".time_us");
  return name;
}

}  // namespace bw::proto::query
