#pragma once
// A Holt model (double exponential smoothing) of one series with an
// asymmetric error band: drops below the forecast widen the band's lower
// side only, rises its upper side only, so a series that often spikes up can
// still be told to have fallen.
//
// The first observation sets the level, the second the errors and the trend;
// from the third on the model predicts. Before that its interval is not a
// number and contains nothing. Updates allocate nothing. One task only.

#include <string>

#include "afd/model/model.h"

namespace bw::afd::model::ewma {

class Model final : public model::Model {
 public:
  // alpha smooths the level and the coverage, beta the trend, errorDecay the
  // squared errors; multiplier is the interval's width in error units.
  Model(double alpha, double beta, double errorDecay, double multiplier);

  double Coverage() const override { return coverageProportion_; }
  double Mean() const override { return levelValue_; }
  // forecast f = level + trend;
  // [floor(f - multiplier * ceil(sqrt(error below))), ceil(f + multiplier * ceil(sqrt(error above)))].
  interval::Interval PredictionInterval() const override;
  double SquareError() const override { return errorValueBelow_ + errorValueAbove_; }
  void Update(double x) override;
  // "(a=..., b=..., m=...){l=... t=... e=(below, above) c=...}", four decimals each.
  std::string String() const override;

  double Alpha() const { return alpha_; }
  double Multiplier() const { return multiplier_; }
  double Trend() const { return trendValue_; }
  double ErrorBelow() const { return errorValueBelow_; }
  double ErrorAbove() const { return errorValueAbove_; }

 private:
  double alpha_;
  double beta_;
  double errorDecay_;
  double levelValue_;
  double trendValue_;
  double errorValueBelow_;
  double errorValueAbove_;
  double coverageProportion_ = 0;
  double multiplier_;
};

}  // namespace bw::afd::model::ewma
