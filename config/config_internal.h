#pragma once
// Pieces of the option set that only config.cc and its tests use.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/value.h"

namespace bw::config {

// An option whose value selects one of several named preset lists.
class bundle final : public Value {
 public:
  explicit bundle(std::map<std::string, std::vector<std::string>> values) : values_(std::move(values)) {}

  // "invalid bundle value X" for a text that names no preset list.
  Status Set(std::string_view text) override;
  std::string String() const override { return selected_; }

  const std::string& Selected() const { return selected_; }
  // The presets of the selected list as option -> text.
  std::map<std::string, std::string> Presets() const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::string selected_;
};

// One option in the JSON usage.
struct flagSpec {
  std::string name;
  std::string description;
  std::string def;
  bool hidden = false;
  bool with_scope = false;
};

// The option set as the JSON writer sees it.
struct ConfigSt {
  std::string Name;
  config::Version Version;
  std::string Synopsis;  // left out when empty
  std::vector<flagSpec> Options;
};

// Compact JSON ("<", ">" and "&" as they are, invalid UTF-8 replaced), or
// re-indented with two blanks per level; always followed by a line break.
std::string writeJSON(const ConfigSt& st, bool indent);

// The text a JSON value of a configuration file reaches its option as:
// strings as they are, booleans "true"/"false", numbers as a 64-bit float's
// shortest text (1000000 becomes "1e+06"), anything else its compact JSON.
std::string jsonValueText(const nlohmann::json& v);

}  // namespace bw::config
