#pragma once
// Random passwords for the monitoring user the agent creates.

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace bw::metricagent::password {

// The 64 characters a password is made of, in order.
inline constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

// n characters, each uniformly drawn from kAlphabet with the system's
// cryptographic random source. Any thread.
Result<std::string> Generate(size_t n);

}  // namespace bw::metricagent::password
