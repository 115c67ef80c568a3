#pragma once
// Top-N of named sizes: where a collector would report one metric per
// object (per table, per schema), the N largest names keep their own
// metrics and everything else is summed under the one name "other".
//
// Ranking: larger sizes first; between equal sizes the name that sorts
// first byte-wise, so the kept set does not depend on the order a table is
// walked in. Only sizes above 0 count: others are dropped, never summed.
//
// Pure functions; any thread.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bw::metricagent {

// The name that holds the sum of what is not kept.
inline constexpr char kOtherName[] = "other";

// One number per name.
using NamedSizes = std::map<std::string, double>;

// One number per size kind (data, index, ...) of one name; every vector of
// one call has the same length.
class SizesFloat {
 public:
  SizesFloat() = default;
  explicit SizesFloat(std::vector<double> v) : v_(std::move(v)) {}
  explicit SizesFloat(size_t width) : v_(width, 0.0) {}

  // True when no element is above 0 (an empty vector too).
  bool isZero() const;
  SizesFloat clone() const { return *this; }
  // Adds other's elements that are above 0, index by index; other must be
  // at least as long as this vector.
  void add(const SizesFloat& other);

  size_t size() const { return v_.size(); }
  double operator[](size_t i) const { return v_[i]; }
  const std::vector<double>& values() const { return v_; }
  bool operator==(const SizesFloat&) const = default;

 private:
  std::vector<double> v_;
};

using NamedSizeVectors = std::map<std::string, SizesFloat>;

// Maps a name to the name it is counted under (names that map to one text
// are summed); empty: names stay as they are.
using RenameFunc = std::function<std::string(std::string_view)>;

// The n largest of m by name, and "other" = the sum of the rest when above
// 0. An entry with an empty name always goes to "other"; an input entry
// named "other" that is kept is summed with the rest. A negative n counts
// as 0 (everything in "other").
NamedSizes GetTopFloat(const NamedSizes& m, const RenameFunc& rename, int n);

// Keeps a name when it is among the n largest in any one kind (so up to
// n x width names), each with its whole vector; the vectors of all other
// names are summed element-wise (elements above 0 only) into "other",
// which is present only when that sum is not zero. An input name "other"
// is never kept as such: its vector goes into the sum.
NamedSizeVectors GetArrayTopFloat(const NamedSizeVectors& m, const RenameFunc& rename, int n);

}  // namespace bw::metricagent
