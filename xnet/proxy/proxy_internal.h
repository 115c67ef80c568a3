#pragma once
// Internals of proxy.cc, visible to its tests.

#include <string_view>

#include "xnet/proxy/proxy.h"

namespace bw::xnet::proxy {

// The dialer that the environment variable name gives (with the NO_PROXY or
// no_proxy exceptions), or null when it is empty, unset or unusable.
DialerPtr fromEnvironment(std::string_view name);

}  // namespace bw::xnet::proxy
