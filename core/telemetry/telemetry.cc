#include "core/telemetry/telemetry.h"

namespace bw::core::telemetry {

void Sample::Add(std::string_view name, double value, uint8_t type) {
  // A moved-from sample has no map; give it a fresh one rather than crash.
  if (!Points) Points = std::make_shared<PointMap>();
  Specimen& p = (*Points)[std::string(name)];
  p.Name = std::string(name);
  p.Value = value;
  p.Type = type;
}

Specimen Sample::Get(std::string_view name) const {
  if (!Points) return {};
  auto it = Points->find(name);
  return it == Points->end() ? Specimen{} : it->second;
}

bool Sample::Has(std::string_view name) const { return Points && Points->find(name) != Points->end(); }

size_t Sample::GetNumMetrics() const { return Points ? Points->size() : 0; }

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  if (!Points) return out;
  out.reserve(Points->size());
  for (const auto& [key, p] : *Points) {
    out.push_back(Observation{Host, p.Name, p.Value, p.Type, Timestamp, 0});
  }
  return out;
}

Sample NewSample() { return Sample{}; }

std::string ScrubMetricNameComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (!digit) {
      out.push_back(s[i]);
      continue;
    }
    const bool next_digit = i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9';
    if (!next_digit) out.push_back('?');
  }
  return out;
}

}  // namespace bw::core::telemetry
