/*
 * Compiles the optional whitelist and blacklist into RE2 objects and drops events whose text fails
 * them. Both are searched unanchored anywhere in the text.
 */
#include "queryagent/filter/pattern.h"

namespace bw::queryagent::filter::pattern {

namespace {

bw::Result<std::unique_ptr<RE2>> compile(const std::string& expr, const char* prefix) {
  // A null pointer marks the expression as absent, and CanSample skips it.
  if (expr.empty()) return std::unique_ptr<RE2>();
  RE2::Options opts;
  // The compile error is returned in the result with the given prefix rather than logged.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(expr, opts);
  if (!re->ok()) return Fail(std::string(prefix) + re->error());
  return re;
}

}  // namespace

bw::Result<std::shared_ptr<PatternFilter>> New(const std::string& whitelist, const std::string& blacklist) {
  auto w = compile(whitelist, "Invalid whitelist pattern: ");
  if (!w) return Fail(w.error());
  auto b = compile(blacklist, "Invalid blacklist pattern: ");
  if (!b) return Fail(b.error());
  return std::make_shared<PatternFilter>(std::move(*w), std::move(*b));
}

bool PatternFilter::CanSample(std::string_view text) const {
  // The blacklist is tested first, so a text matching both lists is refused.
  if (blacklist_ && RE2::PartialMatch(text, *blacklist_)) return false;
  if (whitelist_ && !RE2::PartialMatch(text, *whitelist_)) return false;
  return true;
}

Result PatternFilter::Check(TimePoint, const Event& e, Result r) {
  return CanSample(e.Text()) ? r : r.With(Result::kDrop);
}

}  // namespace bw::queryagent::filter::pattern
