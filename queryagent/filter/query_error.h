#pragma once
// Failed executions and executions with warnings are important and sampled.

#include "queryagent/filter/filter.h"

namespace bw::queryagent::filter::query_error {

class ErrorFilter final : public Filter {
 public:
  Result Check(TimePoint now, const Event& event, Result r) override;
};

}  // namespace bw::queryagent::filter::query_error
