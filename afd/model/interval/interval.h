#pragma once
// A prediction interval: the range a model expects its next observation in.
// A plain value; safe to copy between threads.

#include <string>

namespace bw::afd::model::interval {

struct Interval {
  double lower = 0;
  double upper = 0;

  // lower <= x <= upper. False for every x while either bound is not a number.
  bool Contains(double x) const { return lower <= x && x <= upper; }
  bool Below(double x) const { return x < lower; }
  bool Above(double x) const { return x > upper; }

  // "(lower, upper)", each with six decimals.
  std::string String() const;
};

}  // namespace bw::afd::model::interval
