#pragma once
// Drops what may never be sampled: actions other than "query" and "execute",
// cursor operations and the agent's own statements; marks executions without
// text unimportant.

#include "queryagent/filter/filter.h"

namespace bw::queryagent::filter::eligible {

class EligibleFilter final : public Filter {
 public:
  Result Check(TimePoint now, const Event& event, Result r) override;
};

}  // namespace bw::queryagent::filter::eligible
