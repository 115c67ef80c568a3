/*
 * Keeps a process-wide registry of named features, each with a state, a severity, extra text and
 * string attributes, and publishes that registry through the agents API. Register adds a feature
 * and returns a handle. Every handle setter takes the registry's single mutex, applies the Ok
 * substitution and the default severity, and raises the shared changed flag only when the state,
 * the severity or an attribute really changes. SendLoop runs on its own task, reads that flag at
 * tick times and sends the full feature list when it is set; it waits briefly after a quiet spell
 * and retries later on failure. Setup installs the clock used for every time stamp; without it the
 * real clock is read.
 */
#include "features/features.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/prettyprint.h"
#include "core/ts/ts.h"
#include "features/features_internal.h"
#include "log/log.h"

// Lets common::PrettyPrintRaw print an AgentFeature field by field, as SendLoop's log lines do.
template <>
struct bw::common::DumpRecord<bw::api_client::AgentFeature> {
  static constexpr std::string_view kName = "api_client.AgentFeature";
  template <typename F>
  static void Fields(const bw::api_client::AgentFeature& v, F&& field) {
    field("Name", v.Name);
    field("Description", v.Description);
    field("State", v.State);
    field("Severity", v.Severity);
    field("StateExtra", v.StateExtra);
    field("Attributes", v.Attributes);
    field("Ts", v.Ts);
  }
};

namespace bw::features {
namespace {

// kInvalidState is thrown both for a bad state and for a bad severity.
constexpr std::string_view kInvalidState = "invalid state";
constexpr std::string_view kBlankAttribute = "blank attributes not allowed";
constexpr std::string_view kUnknownCheckin = "MirrorCheckin: unknown checkin state";

// Made once at start: the default severity of each state, by value.
constexpr std::array<ServiceStateSeverity, 10> kDefaultSeverity = {
    ServiceStateSeverity::kDefault,  // no state 0
    ServiceStateSeverity::kInfo,     // Uninitialized
    ServiceStateSeverity::kInfo,     // Unsupported
    ServiceStateSeverity::kInfo,     // Disabled
    ServiceStateSeverity::kInfo,     // Initializing
    ServiceStateSeverity::kInfo,     // Cancelled
    ServiceStateSeverity::kInfo,     // Ok
    ServiceStateSeverity::kWarn,     // SetupRequired
    ServiceStateSeverity::kWarn,     // TemporaryFailure
    ServiceStateSeverity::kError,    // Failed
};

// Null until Setup, and nowTs then reads the real clock; the acquire load pairs with Setup's
// release store, so a task that sees the pointer also sees the clock it points to.
std::atomic<const clock::Clock*> g_clock{nullptr};

core::ts::Ts nowTs() {
  const clock::Clock* c = g_clock.load(std::memory_order_acquire);
  return core::ts::FromTime((c != nullptr ? *c : clock::Real()).Now());
}

// The substitution for state Ok; state Uninitialized means none.
struct okSubstitute {
  // Uninitialized means no substitution; OverrideOkState accepts it so that a substitution can be
  // removed.
  ServiceState state = ServiceState::kUninitialized;
  ServiceStateSeverity severity = ServiceStateSeverity::kDefault;
  std::string extra;
};

// One registered feature; every field is guarded by the registry's mutex.
struct feature {
  std::string name;
  std::string description;
  ServiceState state = ServiceState::kUninitialized;
  ServiceStateSeverity stateSeverity = ServiceStateSeverity::kDefault;
  std::string stateExtra;
  okSubstitute okState;
  // Absent until the first SetAttribute; until then the published form sends no attributes, and
  // internal::Registry reports whether any were ever set.
  std::optional<std::map<std::string, std::string>> attributes;
  // When the current state and severity began; stateLastTs moves on every report and every
  // attribute change, and it is the published ts.
  core::ts::Ts stateStartingTs;
  core::ts::Ts stateLastTs;
  // Counts every setter call that passed validation and its guard, whether or not anything
  // changed.
  uint32_t totalReports = 0;
};

struct registryData {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<feature>> features;  // guarded by mu
  // Set by any change a publication would show; cleared by SendLoop when it takes a snapshot, or
  // by TakeChanged.
  bool changed = false;                                      // guarded by mu
};

// Never destroyed: features may be set while the process is ending.
registryData& registry() {
  static registryData* r = new registryData;
  return *r;
}

// The lowest value differs by caller: OverrideOkState accepts Uninitialized, while the state
// setters start at Unsupported; anything above Failed is rejected.
bool validState(ServiceState s, ServiceState lowest) {
  return s >= lowest && s <= ServiceState::kFailed;
}
// Accepts kDefault as well, which setLocked turns into the state's own severity.
bool validSeverity(ServiceStateSeverity s) { return s <= ServiceStateSeverity::kError; }

// A freshly registered feature still has severity kDefault, so it publishes severity "?" until its
// first state is set.
api_client::AgentFeature publishedForm(const feature& f) {
  api_client::AgentFeature out;
  out.Name = f.name;
  out.Description = f.description;
  out.State = ToString(f.state);
  out.Severity = ToString(f.stateSeverity);
  out.StateExtra = f.stateExtra;
  if (f.attributes) out.Attributes = *f.attributes;
  out.Ts = f.stateLastTs.Seconds();
  return out;
}

// Ignores name, description and ts, so a report that only moves stateLastTs is not a change; this
// only decides what SendLoop logs, because the full list is always sent.
bool differs(const api_client::AgentFeature& a, const api_client::AgentFeature& b) {
  return a.State != b.State || a.Severity != b.Severity || a.StateExtra != b.StateExtra ||
         a.Attributes != b.Attributes;
}

// Made only by Register through make_shared, which MirrorCheckin's shared_from_this needs.
class featureHandle final : public Feature, public std::enable_shared_from_this<featureHandle> {
 public:
  explicit featureHandle(std::shared_ptr<feature> f) : f_(std::move(f)) {}

  void MirrorCheckin(checkin::State& state) override {
    // The callback keeps the handle alive as long as the check-in handle
    // holds it.
    state.Subscribe([self = shared_from_this()](const std::string& status) { self->mirror(status); });
  }

  // The substitution applies from the next SetState(kOk) on; the current state stays as it is.
  void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string_view extra) override {
    if (!validState(state, ServiceState::kUninitialized) || !validSeverity(severity)) {
      throw std::invalid_argument(std::string(kInvalidState));
    }
    registryData& r = registry();
    std::lock_guard lock(r.mu);
    f_->okState = okSubstitute{state, severity, std::string(extra)};
  }

  void SetAttribute(std::string_view key, std::string_view value) override {
    if (key.empty()) throw std::invalid_argument(std::string(kBlankAttribute));
    registryData& r = registry();
    std::lock_guard lock(r.mu);
    // The first attribute creates the map; later calls return early when the stored value already
    // equals the new one, and then leave the stamps and the flag alone.
    if (!f_->attributes) {
      f_->attributes.emplace();
      f_->attributes->emplace(std::string(key), std::string(value));
    } else {
      auto it = f_->attributes->find(std::string(key));
      const std::string_view stored = it == f_->attributes->end() ? std::string_view() : it->second;
      if (stored == value) return;
      (*f_->attributes)[std::string(key)] = std::string(value);
    }
    // An attribute change moves stateLastTs but not stateStartingTs, and it is not counted as a
    // report.
    f_->stateLastTs = nowTs();
    r.changed = true;
  }

  void SetState(ServiceState state) override { SetStateExtra(state, ServiceStateSeverity::kDefault, ""); }

  void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view extra) override {
    validate(state, severity);
    registryData& r = registry();
    std::lock_guard lock(r.mu);
    setLocked(r, state, severity, extra);
  }

  // Compares against the stored state, which is the substitute after an Ok was replaced; with Ok
  // overridden to Disabled, an Ok set after the override is stored as Disabled and does not match
  // kOk.
  void SetStateIf(ServiceState expected, ServiceState state, ServiceStateSeverity severity,
                  std::string_view extra) override {
    validate(state, severity);
    registryData& r = registry();
    std::lock_guard lock(r.mu);
    if (f_->state == expected) setLocked(r, state, severity, extra);
  }

  void SetStateIfNot(ServiceState excluded, ServiceState state, ServiceStateSeverity severity,
                     std::string_view extra) override {
    validate(state, severity);
    registryData& r = registry();
    std::lock_guard lock(r.mu);
    if (f_->state != excluded) setLocked(r, state, severity, extra);
  }

 private:
  // Checked before the registry is touched (also when a guarded setting
  // would not apply), so a bad value fails at every call.
  static void validate(ServiceState state, ServiceStateSeverity severity) {
    // Uninitialized cannot be set here, unlike in OverrideOkState.
    if (!validState(state, ServiceState::kUnsupported) || !validSeverity(severity)) {
      throw std::invalid_argument(std::string(kInvalidState));
    }
  }

  void setLocked(registryData& r, ServiceState state, ServiceStateSeverity severity, std::string_view extra) {
    // The substitution runs first, so the default severity below is the substitute's: Ok
    // overridden to SetupRequired with kDefault severity publishes warn.
    if (state == ServiceState::kOk && f_->okState.state != ServiceState::kUninitialized) {
      state = f_->okState.state;
      severity = f_->okState.severity;
      extra = f_->okState.extra;
    }
    const core::ts::Ts now = nowTs();
    if (severity == ServiceStateSeverity::kDefault) severity = kDefaultSeverity[static_cast<uint8_t>(state)];
    // Only a new state or severity is stored and flagged; the same pair with a different extra
    // keeps the old extra, and a plain re-report only moves stateLastTs and the count.
    if (state != f_->state || severity != f_->stateSeverity) {
      r.changed = true;
      f_->state = state;
      // Ok never keeps an extra text, but a substituted state does.
      f_->stateExtra = state == ServiceState::kOk ? std::string() : std::string(extra);
      f_->stateSeverity = severity;
      f_->stateStartingTs = now;
    }
    f_->stateLastTs = now;
    ++f_->totalReports;
  }

  // Runs from the check-in handle's subscription and takes the registry lock through the setters;
  // an unknown status is logged and leaves the feature as it was.
  void mirror(const std::string& status) {
    using S = ServiceState;
    constexpr auto kDefault = ServiceStateSeverity::kDefault;
    if (status == checkin::kStarted) {
      SetState(S::kInitializing);
    } else if (status == checkin::kOK) {
      SetState(S::kOk);
    } else if (status == checkin::kWarn || status == checkin::kError) {
      SetState(S::kTemporaryFailure);
    } else if (status == checkin::kTimeout) {
      SetStateExtra(S::kTemporaryFailure, kDefault, "timeout");
    } else if (status == checkin::kUnfinished) {
      SetStateExtra(S::kTemporaryFailure, kDefault, "incorrect or missing db credentials");
    } else if (status == checkin::kExitedOK) {
      SetState(S::kCancelled);
    } else if (status == checkin::kExited || status == checkin::kExitedWarn) {
      SetState(S::kFailed);
    } else {
      log::Warnln(kUnknownCheckin, status);
    }
  }

  const std::shared_ptr<feature> f_;
};

}  // namespace

std::string ToString(ServiceState state) {
  switch (state) {
    case ServiceState::kUninitialized: return "Uninitialized";
    case ServiceState::kUnsupported: return "Unsupported";
    case ServiceState::kDisabled: return "Disabled";
    case ServiceState::kInitializing: return "Initializing";
    case ServiceState::kCancelled: return "Cancelled";
    case ServiceState::kOk: return "Ok";
    case ServiceState::kSetupRequired: return "SetupRequired";
    case ServiceState::kTemporaryFailure: return "TemporaryFailure";
    case ServiceState::kFailed: return "Failed";
  }
  // Reached only for values outside the enum.
  return "?";
}

std::string ToString(ServiceStateSeverity severity) {
  switch (severity) {
    case ServiceStateSeverity::kInfo: return "info";
    case ServiceStateSeverity::kWarn: return "warn";
    case ServiceStateSeverity::kError: return "error";
    case ServiceStateSeverity::kDefault: break;
  }
  // kDefault has no text of its own and also prints "?".
  return "?";
}

std::shared_ptr<Feature> Register(std::string name, std::string description) {
  auto f = std::make_shared<feature>();
  // Copied, not moved, because name is still needed as the map key below.
  f->name = name;
  f->description = std::move(description);
  registryData& r = registry();
  std::lock_guard lock(r.mu);
  const core::ts::Ts now = nowTs();
  f->stateStartingTs = now;
  f->stateLastTs = now;
  // A name that is already registered is replaced; handles to the old feature keep working, but
  // that feature is no longer published.
  r.features[std::move(name)] = f;
  r.changed = true;
  return std::make_shared<featureHandle>(std::move(f));
}

// Publishes only at ticks at or after next. With nothing changed it enters settling, and because
// next is not moved, every later tick checks. The first change seen while settling only pushes
// next kSettleSeconds on, so changes made close together go out in one call. A change already
// present at the first check is sent at once, since settling starts false.
void SendLoop(std::string agent, uint64_t host_id, api_client::AgentsService* agents,
              core::polytick::TickQueue& ticks) {
  registryData& r = registry();
  core::ts::Ts next = nowTs().Add(kFirstCheckSeconds);
  bool settling = false;
  std::map<std::string, api_client::AgentFeature> published;

  while (std::optional<clock::TimePoint> t = ticks.Receive()) {
    const core::ts::Ts now = core::ts::FromTime(*t);
    // Ticks before next, stale ones included, are dropped without touching the registry.
    if (now < next) continue;

    std::vector<api_client::AgentFeature> all;
    std::vector<api_client::AgentFeature> changed;
    {
      std::lock_guard lock(r.mu);
      if (!r.changed) {
        settling = true;  // from now on every tick checks
        continue;
      }
      if (settling) {
        // The first change after a quiet spell: give its neighbours a moment.
        settling = false;
        next = now.Add(kSettleSeconds);
        continue;
      }
      // Cleared together with the snapshot, so a change made during the API call marks the
      // registry again for the next check.
      r.changed = false;
      all.reserve(r.features.size());
      for (const auto& [name, f] : r.features) {
        all.push_back(publishedForm(*f));
        auto it = published.find(name);
        if (it == published.end() || differs(all.back(), it->second)) changed.push_back(all.back());
      }
    }

    // Only stamps moved: nothing is logged or published, and the flag stays cleared.
    if (changed.empty()) {
      next = now.Add(kIntervalSeconds);
      continue;
    }
    if (changed.size() == all.size()) {
      log::Printf("features.SendLoop: %s", common::PrettyPrintRaw(false, all));
    } else {
      log::Printf("features.SendLoop changed: %s", common::PrettyPrintRaw(false, changed));
    }
    // Without an API service the list is only logged; published is never filled, so every later
    // change logs the full list.
    if (agents == nullptr) {
      next = now.Add(kIntervalSeconds);
      continue;
    }

    // Called without the registry lock, so code run during the call can register or set features
    // without blocking.
    const Result<api_client::ApiResponse> reply = agents->PublishFeatures(host_id, agent, all);
    if (!reply) {
      log::Warnln("SendLoop error:", reply.error());
      {
        std::lock_guard lock(r.mu);
        // The snapshot counts as unsent again while published is kept; settling is false here, so
        // the first tick after kRetrySeconds sends a fresh snapshot.
        r.changed = true;
      }
      next = now.Add(kRetrySeconds);
      continue;
    }
    // published now holds exactly what the API accepted, the base for the next changed list.
    published.clear();
    for (api_client::AgentFeature& f : all) {
      std::string name = f.Name;
      published.emplace(std::move(name), std::move(f));
    }
    next = now.Add(kIntervalSeconds);
  }
}

// Kept by pointer, so the clock must outlive every task that stamps features; ResetForTesting
// clears it.
void Setup(const clock::Clock& clk) { g_clock.store(&clk, std::memory_order_release); }

namespace internal {

// A copy taken under the lock, so callers read it without holding the mutex.
std::map<std::string, View> Registry() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::map<std::string, View> out;
  for (const auto& [name, f] : r.features) {
    out[name] = View{f->state,
                     f->stateSeverity,
                     f->stateExtra,
                     f->stateStartingTs.Seconds(),
                     f->stateLastTs.Seconds(),
                     f->totalReports,
                     f->attributes.has_value(),
                     publishedForm(*f)};
  }
  return out;
}

// Clears the same flag SendLoop reads, so a change taken here is not seen by a running loop.
bool TakeChanged() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return std::exchange(r.changed, false);
}

// Existing handles keep their features, but the registry no longer lists them, and time stamps
// fall back to the real clock.
void ResetForTesting() {
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.features.clear();
    r.changed = false;
  }
  g_clock.store(nullptr, std::memory_order_release);
}

}  // namespace internal
}  // namespace bw::features
