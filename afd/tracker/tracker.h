#pragma once
// Fault files shared between the agents of one host.
//
// Each agent writes every fault episode its own detection begins as one small
// JSON file in a shared directory, and once a second reads the other agents'
// files and passes each new notice on, so every agent on the host can watch
// closely while one of them sees the server in trouble.
//
//   bw-mysql-metrics-<uuid>.fault      one event, as JSON and a newline
//
// A file gets its name only once it is whole, so a reader (which looks only
// at names ending in ".fault") never sees half a file: it is written without
// a name and then linked under it, or, on filesystems without unnamed files,
// written under its name plus ".tmp" and renamed. Nothing else is left in the
// directory, whether a write fails or the process ends half-way (where files
// can be unnamed). A
// reader skips every name that contains its own agent name, deletes each file
// it has seen for more than 5 s, and ignores notices older than the
// interlude. Files are created exclusively, never through a symbolic link,
// with mode 0640; a reader opens only regular files, without following links
// or blocking, and reads at most kMaxFaultFileBytes of each: the directory is
// shared, so what lies in it is treated as input from another process.
//
// Two tasks: the writer (RecordFaults) drains the agent's outgoing fault
// queue, the reader (DetectFaults) fills the incoming one; each ticks on its
// own subscription, and when one ends it closes the other's tick source so
// both end. The writer alone uses its last tick time and the reader alone
// FaultsSeen; they share only the fixed fields, set before Start.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api-client/records.h"
#include "chan/queue.h"
#include "checkin/checkin.h"
#include "clock/clock.h"
#include "core/polytick/polytick.h"
#include "errors/errors.h"

namespace bw::afd::tracker {

using EventQueue = chan::Queue<api_client::Event>;

inline constexpr char kWriterCheckin[] = "tracker.recordFaults";
inline constexpr char kReaderCheckin[] = "tracker.detectFaults";
inline constexpr char kFaultSuffix[] = ".fault";
inline constexpr char kTempSuffix[] = ".tmp";
// A fault file is one event of a few hundred bytes; anything much larger is
// not one of ours.
inline constexpr size_t kMaxFaultFileBytes = 64 * 1024;
// How long a reader keeps a file it has seen before deleting it.
inline constexpr std::chrono::seconds kDeleteAfter{5};
inline constexpr mode_t kFaultFileMode = 0640;

// Messages, one place each.
inline constexpr char kTooOld[] = "fault is too old, ignoring: %s";
inline constexpr char kUnmarshallFailed[] = "Couldn't unmarshall JSON for fault file %v: %v";
inline constexpr char kAcknowledged[] = "acknowledged fault";
inline constexpr char kQueueFull[] = "couldn't send fault notification to channel";

// Starts body as the named task under the restart wrapper and returns at
// once (false: refused). The program passes the agent's one task starter.
using GoFunc = std::function<bool(const std::string& name, std::function<void()> body)>;

struct Tracker {
  std::string NotifyDir;                // the shared directory
  std::chrono::nanoseconds Interlude{};  // notices older than this are ignored
  std::string FaultFileName;            // the file-name pattern: one "%s" for the event's UUID
  uint64_t Host = 0;
  std::string AgentName;                // files whose names contain it are never read
  // Reader only: file name -> the tick at which the reader first saw it.
  std::map<std::string, clock::TimePoint> FaultsSeen;
  std::shared_ptr<core::polytick::Subscriber> subs;  // the reader's subscription, for Stop

  // Keeps readerSub for Stop and starts the writer ("tracker.recordFaults",
  // reading in) and the reader ("tracker.detectFaults", writing out) through
  // go. Each task registers its check-in under its name, runs its loop,
  // closes the other's tick source, lets go of its own subscription and
  // exits its check-in. The tracker, the subscriptions and both queues must
  // outlive the tasks.
  void Start(const GoFunc& go, std::shared_ptr<core::polytick::Subscriber> writerSub,
             std::shared_ptr<core::polytick::Subscriber> readerSub, EventQueue& in, EventQueue& out);
  // Closes the reader's tick source, which ends both tasks.
  void Stop();

  // The writer loop: writes each event from in (see WriteFault) and marks
  // health OK on each tick. Returns when either queue is closed.
  void RecordFaults(core::polytick::TickQueue& ticks, EventQueue& in, checkin::State& health) const;
  // The reader loop: ReadFaultFiles at each tick until ticks is closed.
  void DetectFaults(core::polytick::TickQueue& ticks, EventQueue& out, checkin::State& health);

  // The path of the file for the event with uuid.
  std::string FaultFilePath(std::string_view uuid) const;
  // Writes e's file unless e began more than Interlude before lastTick
  // (DEBUG kTooOld). Failures are logged at WARN and drop the event.
  void WriteFault(const api_client::Event& e, clock::TimePoint lastTick) const;
  // One reader pass at tick now: lists NotifyDir (failure: health Error and
  // WARN; else health OK), deletes files seen more than kDeleteAfter ago,
  // and offers each new notice younger than Interlude to out without
  // waiting (refused: read again at the next pass).
  void ReadFaultFiles(clock::TimePoint now, EventQueue& out, checkin::State& health);
};

// The content of one fault file: a regular file, opened without following a
// link or blocking, of at most kMaxFaultFileBytes. Errors name the path.
Result<std::string> ReadFaultFile(const std::string& path);

// Every field of e with its name, for logs.
std::string EventFields(const api_client::Event& e);

}  // namespace bw::afd::tracker
