#pragma once
// Environment variables for tests (test support; never shipped).

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace bw::testing::env {

// Keeps the values of the named environment variables and puts them back
// (set or unset) when it ends, whatever the test did to them. With kUnset
// the variables are unset at once, so the test starts without them.
//
// setenv is not thread-safe: make and end it while no other thread of the
// test reads the environment.
class SavedVariables {
 public:
  enum class Start { kKeep, kUnset };

  SavedVariables(std::span<const char* const> names, Start start);
  ~SavedVariables();
  SavedVariables(const SavedVariables&) = delete;
  SavedVariables& operator=(const SavedVariables&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace bw::testing::env
