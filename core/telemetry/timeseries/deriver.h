#pragma once
// Per-second rates from successive readings of a cumulative counter.

#include <string>
#include <string_view>

#include "core/ts/ts.h"
#include "errors/errors.h"

namespace bw::core::telemetry::timeseries {

// The state of one rate calculation; PrevTs 0 means no reading yet. Kept as
// its own record because it is also what a saved deriver holds.
struct DeriverPrivate {
  double PrevVal = 0;  // the previous reading
  ts::Ts PrevTs;       // the second of the previous reading
};

// A default Deriver is ready to use. It belongs to the one task that feeds it.
class Deriver {
 public:
  // The rate from the stored reading to (value, ts), leaving the state alone:
  // 0 when there is no stored reading, when ts is not later than it, or when
  // value is smaller than it (a counter reset) or either is not a number;
  // else (value - PrevVal) / (ts - PrevTs).
  double Derivative(double value, ts::Ts ts) const;

  // Derivative(value, ts), then stores (value, ts) whatever the result.
  double Add(double value, ts::Ts ts);

  // Moves the stored second to ts and keeps the value: a reading was skipped
  // but time moved on.
  void Advance(ts::Ts ts) { state_.PrevTs = ts; }

  // The second of the stored reading (0 when none).
  ts::Ts CurrentTs() const { return state_.PrevTs; }

  const DeriverPrivate& State() const { return state_; }

  // The saved form: one record of the typed record stream (recordstream/), a
  // DeriverWrap whose field Private holds the DeriverPrivate record with
  // PrevVal and PrevTs, type descriptions included. UnmarshalBinary takes
  // the decoded reading on success and leaves the deriver unchanged on error.
  Result<std::string> MarshalBinary() const;
  Status UnmarshalBinary(std::string_view data);

 private:
  DeriverPrivate state_;
};

}  // namespace bw::core::telemetry::timeseries
