#pragma once
// Drops events whose text matches the blacklist or misses the whitelist
// (unanchored searches). Read-only after construction: safe for any number
// of tasks at once.

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "errors/errors.h"
#include "queryagent/filter/filter.h"

namespace bw::queryagent::filter::pattern {

class PatternFilter final : public Filter {
 public:
  PatternFilter(std::unique_ptr<RE2> whitelist, std::unique_ptr<RE2> blacklist)
      : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}
  // False when the blacklist is set and matches, or the whitelist is set and
  // does not match; true otherwise.
  bool CanSample(std::string_view text) const;
  Result Check(TimePoint now, const Event& event, Result r) override;

 private:
  const std::unique_ptr<RE2> whitelist_;  // null when absent
  const std::unique_ptr<RE2> blacklist_;  // null when absent
};

// An empty text leaves that expression absent. A bad expression fails with
// "Invalid whitelist pattern: <cause>" (checked first) or
// "Invalid blacklist pattern: <cause>".
bw::Result<std::shared_ptr<PatternFilter>> New(const std::string& whitelist, const std::string& blacklist);

}  // namespace bw::queryagent::filter::pattern
