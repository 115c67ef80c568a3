#include "metricagent/sample_secrets.h"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/sqltext/secrets.h"

namespace bw::metricagent {

namespace {

using json = nlohmann::ordered_json;

// Names the server gives a plan's tables ("<union1,2>", "<derived2>"): no
// literal of the statement stands in them.
constexpr std::string_view kTableNameKey = "table_name";

// A value that is one number and nothing else is a measure the server
// printed as text (costs, filtered, key lengths); the literals of a
// condition always stand beside a name or an operator.
bool oneNumber(const std::string& v) {
  if (v.empty() || v.find_first_not_of("0123456789.") != std::string::npos) return false;
  return v.find_first_of("0123456789") != std::string::npos;
}

void hideStrings(json& v, std::string_view key) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (key == kTableNameKey || oneNumber(s)) {
      v = core::sqltext::HideQuoted(s);
    } else {
      v = core::sqltext::HidePrinted(s);
    }
  } else if (v.is_object()) {
    for (auto& [k, e] : v.items()) hideStrings(e, k);
  } else if (v.is_array()) {
    for (auto& e : v) hideStrings(e, key);
  }
}

void hidePlan(json& plan) {
  if (!plan.is_object()) return hideStrings(plan, "");
  for (auto& [k, e] : plan.items()) {
    // The plan's own labels (its format, why it is blank) are the agent's,
    // not the server's: only their quotes could be foreign.
    if (e.is_string()) {
      e = core::sqltext::HideQuoted(e.get_ref<const std::string&>());
    } else {
      hideStrings(e, k);
    }
  }
}

}  // namespace

void HideSampleSecrets(api_client::QuerySample& sample) {
  if (sample.Text) sample.Text = core::sqltext::HideLiterals(*sample.Text);
  if (sample.Plan && !sample.Plan->empty()) {
    auto plan = json::parse(*sample.Plan, nullptr, /*allow_exceptions=*/false);
    if (plan.is_discarded()) {
      sample.Plan.reset();
    } else {
      hidePlan(plan);
      sample.Plan = plan.dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
  if (sample.ExplainError) sample.ExplainError->Message = core::sqltext::HideQuoted(sample.ExplainError->Message);
}

}  // namespace bw::metricagent
