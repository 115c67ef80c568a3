#pragma once
// The connection and transaction numbers of an IN (...) list, written into the
// statement text: they are numbers the server gave us, so no quoting is needed.

#include <cstdint>
#include <ranges>
#include <string>

namespace bw::bw_mysql_metrics::processlist {

// Appends ids to out separated by commas, with no spaces and no brackets.
template <std::ranges::input_range Ids>
void AppendIDList(std::string& out, Ids&& ids) {
  bool first = true;
  for (const uint64_t id : ids) {
    if (!first) out += ',';
    first = false;
    out += std::to_string(id);
  }
}

}  // namespace bw::bw_mysql_metrics::processlist
