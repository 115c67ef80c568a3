/*
 * Accepts only the host's own namespace, named by the empty text; switching to the default
 * namespace does nothing.
 */
#include "sys/ps/netns.h"

#include <string>

#include "text/quote.h"

namespace bw::sys::ps {

Status SetupNetNamespace(std::string_view ns) {
  if (ns.empty()) return Ok();
  return Fail("network namespace " + text::Quote(ns) + " is not supported");
}

std::function<void()> SetDefaultNetNamespace() {
  return [] {};
}

}  // namespace bw::sys::ps
