#pragma once
// The periodic runner: the loop shell every ticking collector shares. It
// takes the ticks of the collector's subscription, stamps each pass's
// sample with the host and the tick's second, sends the pass's events and
// then its sample, stores the task's health, logs failed passes through one
// rate-limited error logger, and gives the collector the mechanics its
// errors call for: end for good, pause some ticks, switch a statement to
// another form (Statement::Switch). The collector decides by the error
// number; what it keeps from pass to pass lives in its own object, built
// afresh when the restart wrapper restarts the task.
//
// How to add one collector (three files, one CMake line, one table row):
//
//   // collectors/things.h
//   inline constexpr char kThingsTask[] = "getThings";
//   inline constexpr char kThingsSQL[] = "SELECT NAME, COUNT FROM things";
//   // Pure: one point per row, for the table test on captured texts.
//   void AddThing(core::telemetry::Sample& s, std::string_view name, double count);
//
//   class Things final : public PeriodicCollector {
//    public:
//     explicit Things(Context& ctx)
//         : PeriodicCollector({.errorPrefix = "getThings:"}), ctx_(ctx), sql_(ctx, "Query things", {kThingsSQL}) {}
//     Next Collect(Pass& pass) override {
//       auto rows = ctx_.Query(sql_);
//       if (!rows) {
//         if (rows.error().Code() == sqldb::kErNoSuchTable) return Next::Warn().End();  // no table: off for good
//         return Next::Failed(rows.error()).Pause(59);                 // again in 60 ticks
//       }
//       std::string_view name;
//       double count = 0;
//       while (rows->Next()) {
//         if (rows->Scan(name, count)) AddThing(pass.Sample(), name, count);
//       }
//       return Next::Ok();
//     }
//
//    private:
//     Context& ctx_;
//     Statement sql_;
//   };
//
//   // collectors/CMakeLists.txt, the list of collectors:   things
//   // collectors/table.cc, in start order:
//   Periodic<Things>(kThingsTask, "enable-things", [](Context& c) { return c.Options().things; }),
//
// Threads: RunPeriodic runs on the collector's task; the collector is
// called from that task only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api-client/records.h"
#include "bw-mysql-metrics/collectors/context.h"
#include "clock/clock.h"
#include "common/err_logger.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "errors/errors.h"

namespace bw::bw_mysql_metrics::collectors {

class PeriodicCollector;

// One tick's pass of a collector.
class Pass {
 public:
  Pass(const Context& ctx, clock::TimePoint tick);

  // The tick's second and wall-clock time.
  core::ts::Ts Ts() const { return ts_; }
  clock::TimePoint Time() const { return tick_; }
  // The pass's sample, stamped with the host and the tick's second. The
  // runner sends it after the pass when it holds points (unless the pass
  // drops it).
  core::telemetry::Sample& Sample() { return sample_; }
  // An event sent after the pass, before the sample, in the order given;
  // each waits while the event queue is full.
  void Event(api_client::Event e) { events_.push_back(std::move(e)); }
  // The fault high-alert flag as the pass began.
  bool HighAlert() const { return highAlert_; }
  // The sample last sent (RunnerOptions::repeatLast) or kept becomes the
  // pass's, stamped with this tick's second: a collector that reads once
  // per period reports its last values on the ticks in between. False
  // when nothing is kept.
  bool Repeat();
  // The pass's sample as it stands is what later ticks repeat, whether it
  // goes out or not; an empty one leaves nothing to repeat.
  void Keep();
  // Sends the pass's events and then its sample now, ahead of slow work
  // left in the pass (it is kept as when the runner sends it); the runner
  // has none of them left to send.
  void SendNow();
  // Hands err to the runner's error logger now: true when it warned it as
  // a new error (a collector that sends an event with the first warning
  // of an error). The runner leaves the logger alone after such a pass.
  bool LogError(const bw::Error& err);
  // Whether once-per-period work is due: at the second of the period that
  // core::ts::Ts::RandomlyWithin picks (salted when salt is given: the host
  // id's low 32 bits where the work is spread per host), or on any tick
  // under high alert.
  bool Due(uint32_t periodSeconds, std::optional<uint32_t> salt = std::nullopt) const;

 private:
  friend void RunPeriodic(PeriodicCollector&, Context&, core::polytick::TickQueue&);
  // The runner's send: the events, then the sample unless dropped or empty.
  void send(bool dropSample);

  const Context* ctx_;
  // The runner's kept sample (repeatLast collectors); null otherwise.
  std::optional<core::telemetry::Sample>* kept_ = nullptr;
  // The sample is a repeat of the kept one (not kept again when sent).
  bool repeated_ = false;
  // The runner's error logger; null in passes built outside the runner.
  common::currentError* errLog_ = nullptr;
  bool logged_ = false;
  clock::TimePoint tick_;
  core::ts::Ts ts_;
  bool highAlert_;
  core::telemetry::Sample sample_;
  std::vector<api_client::Event> events_;
};

// What the runner does after a pass: the health to store, an error for the
// error logger, whether the sample goes out, and what comes next.
class Next {
 public:
  // Health "OK"; the logger forgets a non-sticky error.
  static Next Ok() { return Next(checkin::kOK); }
  // Health "Warn" or "Error" with the text; the sample still goes out.
  static Next Warn(std::string text = "") { return Next(checkin::kWarn, std::move(text)); }
  static Next Error(std::string text = "") { return Next(checkin::kError, std::move(text)); }
  // A failed read: health "Error" (empty text), the error to the error
  // logger, the sample dropped.
  static Next Failed(bw::Error err) { return Next::Error().Log(std::move(err)).Drop(); }
  // The health stays as it is (a tick with nothing due, a skipped pass).
  static Next Quiet() { return Next(""); }

  // Hands err to the error logger.
  Next& Log(bw::Error err) {
    error_ = std::move(err);
    return *this;
  }
  // The pass's sample does not go out (its events still do).
  Next& Drop() {
    drop_ = true;
    return *this;
  }
  // The next n ticks are skipped (with repeatLast, each sends the kept
  // sample again, stamped with its own second).
  Next& Pause(uint32_t ticks) {
    pause_ = ticks;
    return *this;
  }
  // The task ends for good after this pass (the restart wrapper does not
  // restart a normal end): its health becomes "Exited".
  Next& End() {
    end_ = true;
    return *this;
  }

  std::string_view Health() const { return health_; }
  const std::string& Text() const { return text_; }
  const std::optional<bw::Error>& Err() const { return error_; }
  bool Dropped() const { return drop_; }
  uint32_t Paused() const { return pause_; }
  bool Ends() const { return end_; }

 private:
  explicit Next(std::string_view health, std::string text = "") : health_(health), text_(std::move(text)) {}

  std::string_view health_;
  std::string text_;
  std::optional<bw::Error> error_;
  bool drop_ = false;
  uint32_t pause_ = 0;
  bool end_ = false;
};

// How the runner treats one collector.
struct RunnerOptions {
  // The error logger (common::ErrLogger): its prefix (empty: the task's
  // name and a colon), its repeat interval (0: repeats at debug level) and
  // whether a success keeps the remembered error.
  std::string errorPrefix;
  std::chrono::nanoseconds errorRepeat{0};
  bool errorSticky = true;
  // The runner keeps the last sample sent (or the one a pass keeps) and
  // sends it again, stamped with their second, on paused ticks and in the
  // passes that ask for it (Pass::Repeat): collectors that read once per
  // period and report every second.
  bool repeatLast = false;
};

// A collector on the periodic runner.
class PeriodicCollector {
 public:
  explicit PeriodicCollector(RunnerOptions options = {}) : options_(std::move(options)) {}
  virtual ~PeriodicCollector() = default;

  // Once, before the first tick: false ends the task at once (the
  // collector logs why: an option turned it off).
  virtual bool Start() { return true; }
  // One tick's work.
  virtual Next Collect(Pass& pass) = 0;

  const RunnerOptions& Options() const { return options_; }

 private:
  RunnerOptions options_;
};

// Runs c on ticks until they close, ctx's stop fires or c ends.
void RunPeriodic(PeriodicCollector& c, Context& ctx, core::polytick::TickQueue& ticks);

}  // namespace bw::bw_mysql_metrics::collectors
