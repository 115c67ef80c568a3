#include "core/telemetry/telemetry.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

namespace bw::core::telemetry {

Name Name::Lasting(std::string_view text) {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static auto* mu = new std::mutex;
  static auto* texts = new std::unordered_set<std::string, Hash, std::equal_to<>>;
  std::lock_guard lock(*mu);
  auto it = texts->find(text);
  if (it == texts->end()) it = texts->emplace(text).first;
  // Sharing no owner: the text outlives every copy.
  Name n;
  n.text_ = std::shared_ptr<const std::string>(std::shared_ptr<const std::string>(), &*it);
  return n;
}

void Sample::Add(telemetry::Name name, double value, uint8_t type) {
  if (!points_.empty()) {
    Specimen& last = points_.back();
    const auto order = last.Name <=> name;
    if (order == 0) {
      last = Specimen{std::move(name), value, type};
      return;
    }
    if (ordered_ == points_.size() && order < 0) ++ordered_;
  } else {
    ordered_ = 1;
  }
  points_.push_back(Specimen{std::move(name), value, type});
}

void Sample::AddSorted(std::span<const Specimen> run) {
  AddSortedBy(run.size(), [run](auto&& put) {
    for (const Specimen& p : run) put(p.Name, p.Value, p.Type);
  });
}

void Sample::placeRun(size_t from) {
  if (from == points_.size()) return;
  // The run's first point goes in as Add would put it.
  if (from == 0) {
    ordered_ = 1;
  } else {
    const auto order = points_[from - 1].Name <=> points_[from].Name;
    if (order == 0) {
      points_[from - 1] = std::move(points_[from]);
      points_.erase(points_.begin() + static_cast<std::ptrdiff_t>(from));
      --from;
    } else if (ordered_ == from && order < 0) {
      ++ordered_;
    }
  }
  // Rising after the first, which is in its place when the list was in
  // order up to it.
  if (ordered_ == from + 1) ordered_ = points_.size();
}

Specimen Sample::Get(std::string_view name) const {
  for (auto it = points_.rbegin(); it != points_.rend(); ++it) {
    if (it->Name == name) return *it;
  }
  return {};
}

bool Sample::Has(std::string_view name) const {
  for (auto it = points_.rbegin(); it != points_.rend(); ++it) {
    if (it->Name == name) return true;
  }
  return false;
}

namespace {

// Few points set out of order after an ordered run (the sender's own
// counter after a collector's points) are put in place one by one; more
// are sorted with the rest.
constexpr size_t kInsertAtMost = 8;

bool byName(const Specimen& a, const Specimen& b) { return a.Name.View() < b.Name.View(); }

}  // namespace

std::span<const Specimen> Sample::Points() const {
  std::vector<Specimen>& p = points_;
  if (ordered_ >= p.size()) {  // also a moved-from sample's
    ordered_ = p.size();
    return p;
  }
  if (p.size() - ordered_ <= kInsertAtMost) {
    // Each point after the ordered front moves into it, replacing the point
    // of its name there (it was set later).
    while (ordered_ < p.size()) {
      const auto front = p.begin() + static_cast<std::ptrdiff_t>(ordered_);
      const auto at = std::lower_bound(p.begin(), front, *front, byName);
      if (at != front && at->Name == front->Name) {
        *at = std::move(*front);
        p.erase(front);
      } else {
        std::rotate(at, front, front + 1);
        ++ordered_;
      }
    }
    return p;
  }
  // In name order, the later point of a name after the earlier; keep the
  // last of each name.
  std::stable_sort(p.begin(), p.end(), byName);
  size_t kept = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (i + 1 < p.size() && p[i + 1].Name == p[i].Name) continue;
    if (kept != i) p[kept] = std::move(p[i]);
    ++kept;
  }
  p.resize(kept);
  ordered_ = kept;
  return p;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  const auto points = Points();
  out.reserve(points.size());
  for (const Specimen& p : points) out.push_back(Observation{Host, p.Name.String(), p.Value, p.Type, Timestamp, 0});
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
