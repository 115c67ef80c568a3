#pragma once
// What the fault detection needs of a prediction model of one series: feed it
// observations, ask where it expects the next one and how well it has done.
// A model belongs to one task; it has no lock.

#include <string>

#include "afd/model/interval/interval.h"

namespace bw::afd::model {

class Model {
 public:
  virtual ~Model() = default;

  // The smoothed share of observations that fell in the interval predicted
  // for them, between 0 and 1.
  virtual double Coverage() const = 0;
  // The model's current level.
  virtual double Mean() const = 0;
  // Where the next observation is expected.
  virtual interval::Interval PredictionInterval() const = 0;
  // The smoothed squared error of past predictions (both sides together).
  virtual double SquareError() const = 0;
  virtual void Update(double x) = 0;
  // One-line text of the parameters and state, for diagnostics.
  virtual std::string String() const = 0;
};

}  // namespace bw::afd::model
