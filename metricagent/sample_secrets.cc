#include "metricagent/sample_secrets.h"

#include <string>

#include <nlohmann/json.hpp>

#include "core/digest/secrets.h"

namespace bw::metricagent {

namespace {

void hideQuotedStrings(nlohmann::ordered_json& v) {
  if (v.is_string()) {
    v = core::digest::HideQuoted(v.get_ref<const std::string&>());
  } else if (v.is_structured()) {
    for (auto& e : v) hideQuotedStrings(e);
  }
}

}  // namespace

void HideSampleSecrets(api_client::QuerySample& sample) {
  if (sample.Text) sample.Text = core::digest::HideLiterals(*sample.Text);
  if (sample.Plan && !sample.Plan->empty()) {
    auto plan = nlohmann::ordered_json::parse(*sample.Plan, nullptr, /*allow_exceptions=*/false);
    if (plan.is_discarded()) {
      sample.Plan.reset();
    } else {
      hideQuotedStrings(plan);
      sample.Plan = plan.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
  }
  if (sample.ExplainError) sample.ExplainError->Message = core::digest::HideQuoted(sample.ExplainError->Message);
}

}  // namespace bw::metricagent
