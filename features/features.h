#pragma once
// Agent features: named capabilities whose condition is published to the API
// (is the database connection working, are query samples collected, ...).
//
//   auto db = features::Register("DB Connection", "connection to the server");
//   db->SetStateExtra(features::ServiceState::kTemporaryFailure, {}, "access denied");
//   db->SetAttribute("version", "10.11.6");
//   db->MirrorCheckin(*connectHealth);   // follow a task's check-in status
//
// Every feature lives in one process-wide registry from Register to the end
// of the process. One publication task (SendLoop) sends all features to the
// API after something publishable changed: first 15 s after it starts, then
// at most every 15 s, 3 s after the first change that follows a quiet check,
// and 37 s after a failed publication.
//
// Threads: every operation may be called from any task. Handles and the
// publication task share the registry's one mutex, which is never held during
// the API call. A mirroring callback runs under the check-in handle's mutex and
// then takes the registry's (check-in handle, then registry; never the other
// way round).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/records.h"
#include "api-client/services.h"
#include "checkin/checkin.h"
#include "clock/clock.h"
#include "core/polytick/polytick.h"

namespace bw::features {

// A feature's condition, as published by its text.
enum class ServiceState : uint8_t {
  kUninitialized = 1,  // "Uninitialized": registered, never set (cannot be set)
  kUnsupported = 2,    // "Unsupported"
  kDisabled = 3,       // "Disabled"
  kInitializing = 4,   // "Initializing"
  kCancelled = 5,      // "Cancelled"
  kOk = 6,             // "Ok"
  kSetupRequired = 7,  // "SetupRequired"
  kTemporaryFailure = 8,  // "TemporaryFailure"
  kFailed = 9,            // "Failed"
};

// How bad a state is. kDefault, when a state is set, stands for the state's
// own severity: info for 1 to 6, warn for 7 and 8, error for 9.
enum class ServiceStateSeverity : uint8_t {
  kDefault = 0,
  kInfo = 1,   // "info"
  kWarn = 2,   // "warn"
  kError = 3,  // "error"
};

// The published texts; "?" for any value outside the tables (also for
// kDefault, which a registered feature has until its first state).
std::string ToString(ServiceState state);
std::string ToString(ServiceStateSeverity severity);

// The timings of the publication task, in seconds.
inline constexpr uint32_t kFirstCheckSeconds = 15;  // after the task starts
inline constexpr uint32_t kIntervalSeconds = 15;    // after a check that published or found no difference
inline constexpr uint32_t kRetrySeconds = 37;       // after a failed publication
inline constexpr uint32_t kSettleSeconds = 3;       // after a change found past a quiet check

// A registered feature. Operations that set a state reject a state outside
// 2..9 or a severity above 3 (std::invalid_argument "invalid state"), leaving
// the feature as it was.
class Feature {
 public:
  virtual ~Feature() = default;

  // Follows the check-in handle: every status it stores sets this feature's
  // state ("Started" Initializing; "OK" Ok; "Warn" and "Error"
  // TemporaryFailure; "Timeout" TemporaryFailure "timeout"; "Unfinished"
  // TemporaryFailure "incorrect or missing db credentials"; "ExitedOK"
  // Cancelled; "Exited" and "ExitedWarn" Failed; anything else is warned
  // about and ignored). Takes the handle's one callback slot.
  virtual void MirrorCheckin(checkin::State& state) = 0;
  // What to set instead of kOk from now on; kUninitialized removes the
  // substitution. The current state is not touched and nothing is published
  // for it. A state outside 1..9 or a severity above 3: "invalid state".
  virtual void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string_view extra) = 0;
  // Sets one attribute. Publishable (and time-stamped) when the value differs
  // from the stored one, a missing key reading "", or when it is the
  // feature's first attribute. An empty key: std::invalid_argument
  // "blank attributes not allowed".
  virtual void SetAttribute(std::string_view key, std::string_view value) = 0;
  // SetStateExtra(state, kDefault, "").
  virtual void SetState(ServiceState state) = 0;
  // Sets the state (kOk replaced by the OverrideOkState substitution), its
  // severity (kDefault: the state's own) and explanatory text. Only a change
  // of state or severity is publishable and stores the text (kOk stores "");
  // setting the same state and severity again keeps the stored text and only
  // moves the feature's time.
  virtual void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view extra) = 0;
  // SetStateExtra when the current state is expected, decided and done under
  // one hold of the registry's mutex.
  virtual void SetStateIf(ServiceState expected, ServiceState state, ServiceStateSeverity severity,
                          std::string_view extra) = 0;
  // SetStateExtra when the current state is not excluded, likewise.
  virtual void SetStateIfNot(ServiceState excluded, ServiceState state, ServiceStateSeverity severity,
                             std::string_view extra) = 0;
};

// Registers a feature (state Uninitialized, no severity, no text, no
// attributes) under name and marks the registry changed. A feature registered
// earlier under the same name is replaced: its handle keeps working but no
// longer reaches the registry.
std::shared_ptr<Feature> Register(std::string name, std::string description);

// The publication task. With now the whole second of each tick: from
// kFirstCheckSeconds after the start on, each due check either finds nothing
// changed (then every later tick checks again), waits kSettleSeconds for
// further changes after such a quiet spell, or publishes the full list when
// any feature differs from the last publication in state, severity, text or
// attributes. A failed publication is warned about and the full list is sent
// again kRetrySeconds later. With a null agents service nothing is sent.
// Returns when the tick queue is closed.
void SendLoop(std::string agent, uint64_t host_id, api_client::AgentsService* agents,
              core::polytick::TickQueue& ticks);

// Start-up, before features are registered: from then on every time the
// package reads (feature times and the publication schedule's start) comes
// from clk; before, from the real clock. The clock must outlive every use.
void Setup(const clock::Clock& clk);

}  // namespace bw::features
