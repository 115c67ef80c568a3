/*
 * Saves each named variable's value, or its absence, at construction, optionally unsetting it, and
 * restores every saved entry in the destructor.
 */
#include "testing/env/env.h"

#include <cstdlib>

namespace bw::testing::env {

SavedVariables::SavedVariables(std::span<const char* const> names, Start start) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    // The variable is unset only after its value has been saved, so the destructor still restores
    // it.
    if (start == Start::kUnset) ::unsetenv(n);
  }
}

SavedVariables::~SavedVariables() {
  for (const auto& [n, v] : saved_) {
    if (v) {
      ::setenv(n.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(n.c_str());
    }
  }
}

}  // namespace bw::testing::env
