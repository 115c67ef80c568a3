#include "core/telemetry/timeseries/deriver.h"

#include <cmath>

namespace bw::core::telemetry::timeseries {

double Deriver::Derivative(double value, ts::Ts ts) const {
  if (state_.PrevTs == ts::Ts(0) || ts <= state_.PrevTs) return 0;
  // Written so that a NaN on either side also gives 0.
  if (!(value >= state_.PrevVal)) return 0;
  const double rate = (value - state_.PrevVal) / static_cast<double>(ts.Sub(state_.PrevTs));
  // inf - inf: no meaningful rate.
  return std::isnan(rate) ? 0 : rate;
}

double Deriver::Add(double value, ts::Ts ts) {
  const double rate = Derivative(value, ts);
  state_.PrevVal = value;
  state_.PrevTs = ts;
  return rate;
}

}  // namespace bw::core::telemetry::timeseries
