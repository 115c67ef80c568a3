#pragma once
// The sample filter chain: an ordered list of filters, each looking at the
// event and the result so far and giving a new result. The chain stops at
// the first result with DROP.
//
// A chain and its stateful filters belong to the one task that made it and
// are used without locks. The pattern filter alone is read-only after
// construction and may be shared by tasks.

#include <memory>
#include <vector>

#include "queryagent/filter/event.h"
#include "queryagent/filter/result.h"

namespace bw::queryagent::filter {

class Filter {
 public:
  virtual ~Filter() = default;
  // now: the caller's wall-clock time; r: the result so far.
  virtual Result Check(TimePoint now, const Event& event, Result r) = 0;
};

// Stands for an absent filter; NewFilterChain leaves it out.
class DummyFilter final : public Filter {
 public:
  Result Check(TimePoint, const Event&, Result r) override { return r; }
};

// The one shared DummyFilter.
std::shared_ptr<Filter> Dummy();

class FilterChain {
 public:
  // Starts from no bit; returns the first result with DROP, else the last.
  Result Check(TimePoint now, const Event& event) const;
  const std::vector<std::shared_ptr<Filter>>& Filters() const { return filters_; }

 private:
  friend FilterChain NewFilterChain(std::vector<std::shared_ptr<Filter>> filters);
  std::vector<std::shared_ptr<Filter>> filters_;
};

// Keeps the filters in order, leaving out absent ones and DummyFilters.
FilterChain NewFilterChain(std::vector<std::shared_ptr<Filter>> filters);

}  // namespace bw::queryagent::filter
