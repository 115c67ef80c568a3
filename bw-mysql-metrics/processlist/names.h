/*
 * Builds the processlist collector's metric names from fixed prefixes: per-item points under
 * kMetricPrefix, totals under kTotalsPrefix, with query ids written as fixed-width hex.
 */
#pragma once
// The metric names of the processlist collector.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace bw::bw_mysql_metrics::processlist {

inline constexpr char kMetricPrefix[] = "mysql.processlist.";
inline constexpr char kTotalsPrefix[] = "mysql.totals.processlist.";
inline constexpr char kQueryKind[] = "query";

// A query identifier as 16 lower-case hexadecimal digits.
inline std::string HexID(uint64_t id) {
  // 16 digits plus the NUL; the zero padding makes every id, 0 included, exactly 16 characters.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
  return std::string(buf, 16);
}

// "mysql.processlist.<kind>.<component>.<suffix>".
inline std::string PointName(std::string_view kind, std::string_view component, std::string_view suffix) {
  std::string n;
  // sizeof includes the prefix's NUL, so with the +2 for the two dots one byte is spare.
  n.reserve(sizeof kMetricPrefix + kind.size() + component.size() + suffix.size() + 2);
  n.append(kMetricPrefix).append(kind).append(".").append(component).append(".").append(suffix);
  return n;
}

// "mysql.totals.processlist.<kind>.<suffix>".
inline std::string TotalName(std::string_view kind, std::string_view suffix) {
  std::string n(kTotalsPrefix);
  n.append(kind).append(".").append(suffix);
  return n;
}

}  // namespace bw::bw_mysql_metrics::processlist
