/*
 * Runs filter chains and builds them: each filter gets the result the previous one gave, a DROP
 * ends the run, and null entries and DummyFilters never enter a chain.
 */
#include "queryagent/filter/filter.h"

namespace bw::queryagent::filter {

std::shared_ptr<Filter> Dummy() {
  static const auto dummy = std::make_shared<DummyFilter>();
  return dummy;
}

Result FilterChain::Check(TimePoint now, const Event& event) const {
  Result r;
  for (const auto& f : filters_) {
    r = f->Check(now, event, r);
    // Filters after a DROP never see the event.
    if (r.Drop()) return r;
  }
  return r;
}

FilterChain NewFilterChain(std::vector<std::shared_ptr<Filter>> filters) {
  FilterChain chain;
  for (auto& f : filters) {
    if (!f || dynamic_cast<DummyFilter*>(f.get()) != nullptr) continue;
    chain.filters_.push_back(std::move(f));
  }
  return chain;
}

}  // namespace bw::queryagent::filter
