#pragma once
// Profiles in the standard compressed binary profile format (profile.proto,
// gzip-compressed), for the kinds the agent records itself.
//
//   prof::ProfileBuilder b({{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"}, 1);
//   b.Add(stack, {1, 420});
//   std::string bytes = b.Encode();
//
// Stacks are return addresses as the unwinder gives them, innermost first.
// Each is placed in the mapping of the file it came from (read from
// /proc/self/maps when the profile is encoded) and named after the function
// holding it (prof/symbols.h), so a reader needs neither the binary nor
// its libraries. One thread uses a builder.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bw::prof {

struct ValueType {
  std::string type;
  std::string unit;
};

// A text label on a sample ("task" = "aggregator").
struct Label {
  std::string key;
  std::string value;
};

class ProfileBuilder {
 public:
  ProfileBuilder(std::vector<ValueType> sampleTypes, ValueType periodType, int64_t period);

  // One sample; values has one entry per sample type. A sample without a
  // stack gets one frame named noStack instead (readers drop samples
  // without frames).
  void Add(std::span<const uintptr_t> stack, std::vector<int64_t> values, std::vector<Label> labels = {},
           std::string_view noStack = "(no stack)");

  // The profile, gzip-compressed, taken at timeNanos (Unix nanoseconds) and
  // covering durationNanos.
  std::string Encode(int64_t timeNanos, int64_t durationNanos = 0);

 private:
  struct Sample {
    std::vector<uint64_t> locations;
    std::vector<int64_t> values;
    std::vector<Label> labels;
  };
  uint64_t location(uintptr_t pc);
  uint64_t namedLocation(std::string_view name);
  int64_t str(std::string_view s);

  std::vector<ValueType> sampleTypes_;
  ValueType periodType_;
  int64_t period_;
  std::vector<Sample> samples_;
  std::map<uintptr_t, uint64_t> locations_;  // pc -> location id
  std::map<std::string, uint64_t, std::less<>> named_;  // name -> id of a location without an address
  std::vector<std::string> strings_{""};
  std::map<std::string, int64_t, std::less<>> stringIndex_{{"", 0}};
};


}  // namespace bw::prof
