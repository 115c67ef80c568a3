/*
 * Prints a Result as the bracketed names of the tests that hold, so Audit and Unimportant show
 * only for their combined bits.
 */
#include "queryagent/filter/result.h"

namespace bw::queryagent::filter {

std::string Result::String() const {
  if (bits_ == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  auto add = [&out](bool holds, const char* name) {
    if (!holds) return;
    // Every name but the first is preceded by "|", since out holds only "[" until then.
    if (out.size() > 1) out += '|';
    out += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  out += ']';
  return out;
}

}  // namespace bw::queryagent::filter
