#pragma once
// Closes a chain: an event that no filter chose to sample ends as DROP.

#include "queryagent/filter/filter.h"

namespace bw::queryagent::filter::drop_unsampled {

class DropUnsampledFilter final : public Filter {
 public:
  Result Check(TimePoint, const Event&, Result r) override {
    return r.Sample() ? r : r.With(Result::kDrop);
  }
};

}  // namespace bw::queryagent::filter::drop_unsampled
