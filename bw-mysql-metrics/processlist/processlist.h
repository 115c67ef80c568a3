#pragma once
// One processlist pass: the rows of the server's list of client connections
// become gauges of their number and summed running time per command, state,
// calling host, user and query identifier, each with a total. Query texts
// are digested into query identifiers and handed to the digest queue; a
// query running longer than the threshold raises one "Long Running Query"
// event; the connections running a statement go to the lock detector, and
// the connections' details to the connection-info feed.
//
//   auto pl = processlist::Processlist::New(options);
//   (*pl)->Locks().Enable(prefix);                    // when the detector is on
//   auto rows = db.Query(stop, statement);
//   auto columns = processlist::MapColumns(rows->Columns(), nineColumns);
//   Status s = (*pl)->Pass({t, budget, portInHost, *columns, infoKept}, *rows, db, stop, sinks);
//
// The object keeps what lives between passes: the digit-free states, the
// active query of each connection, the connections already reported as
// long-running, the lock detector's transactions and the feed's sketches.
// It belongs to one task (the processlist task) and may outlive a restart of
// that task; nothing in it is locked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api-client/records.h"
#include "bw-mysql-metrics/processlist/conninfo.h"
#include "bw-mysql-metrics/processlist/locks.h"
#include "bw-mysql-metrics/processlist/querier.h"
#include "bw-mysql-metrics/processlist/row.h"
#include "clock/clock.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "errors/errors.h"

namespace bw::bw_mysql_metrics::processlist {

inline constexpr char kLongRunningEvent[] = "Long Running Query";

// Commands whose rows are counted but get no per-connection work.
bool excludedCommand(std::string_view command);

// The number and summed TIME (seconds) of the rows under one key.
struct plStats {
  double count = 0;
  double runtime = 0;
};

struct Options {
  uint64_t hostID = 0;
  const clock::Clock* clock = &clock::Real();
  // 0: no "Long Running Query" events. Counted in whole seconds.
  std::chrono::nanoseconds longRunningThreshold{0};
};

// Where a pass's results go.
struct Sinks {
  // Hands a new digest to the digest queue; empty when there is none.
  std::function<void(uint64_t id, std::string_view digest)> queueDigest;
  // Blocking sends to the event and metric queues.
  std::function<void(api_client::Event)> sendEvent;
  std::function<void(core::telemetry::Sample)> sendSample;
  // The connection-info records; without a sibling queue the feed is idle.
  ConninfoSinks feed;
};

// What one pass is run with.
struct PassInput {
  clock::TimePoint time;
  // Records the connection-info feed may send this pass (0: none).
  uint32_t budget = 0;
  // HOST carries the client's port (information_schema and SHOW).
  bool portInHost = false;
  ColumnMap columns;
  // The server keeps this many bytes of INFO and drops the rest unmarked:
  // a text of that length may have lost its end, and is digested as one
  // that may carry a secret (core::digest::mysql::DigestOfCut). 0: INFO
  // comes whole.
  size_t infoKept = 0;
};

class Processlist {
 public:
  static Result<std::unique_ptr<Processlist>> New(Options options);

  LockDetector& Locks() { return *locks_; }
  ConninfoFeed& Feed() { return *feed_; }

  // One pass over rows (sqldb::Rows or anything with Next and Cell). A row
  // that cannot be read ends the pass with its error, before anything is
  // sent. Otherwise the sample is sent and the result is the feed's
  // (errMetricDataChannelFull when the sibling queue was full). db runs the
  // lock detector's and the feed's statements, which end when stop fires.
  template <typename Rows>
  Status Pass(const PassInput& in, Rows& rows, sqldb::DB& db, const chan::Signal& stop, const Sinks& sinks);

  // digestState: the state with each run of decimal digits replaced by one
  // '?'; states found free of digits are remembered and answered at once.
  std::string digestState(std::string_view state);

  // The long-running connections already reported (for tests).
  size_t ReportedLongRunning() const { return reportedLongRunning_.size(); }

 private:
  using Table = std::map<std::string, plStats, std::less<>>;
  struct PassTables {
    // Keyed by the row's own texts: states before their digits are folded,
    // HOST before the port is cut, USER before it is scrubbed.
    Table commands, states, hosts, rawUsers;
    std::unordered_map<uint64_t, plStats> queries;
    std::unordered_set<uint64_t> present;
    std::vector<uint64_t> running;
    std::unordered_set<uint64_t> longRunningNow;
  };

  Processlist(Options options, std::unique_ptr<LockDetector> locks, std::unique_ptr<ConninfoFeed> feed)
      : options_(options), locks_(std::move(locks)), feed_(std::move(feed)) {}
  void addRow(PassTables& p, const Row& r, size_t infoKept, const Sinks& sinks);
  Status endPass(const PassInput& in, PassTables& p, sqldb::DB& db, const chan::Signal& stop, const Sinks& sinks);
  void longRunning(const Row& r, uint64_t queryId, const Sinks& sinks);

  const Options options_;
  std::unique_ptr<LockDetector> locks_;
  std::unique_ptr<ConninfoFeed> feed_;
  std::set<std::string, std::less<>> digitFreeStates_;
  ConnToQuery connToQuery_;
  std::unordered_set<uint64_t> reportedLongRunning_;
};

template <typename Rows>
Status Processlist::Pass(const PassInput& in, Rows& rows, sqldb::DB& db, const chan::Signal& stop,
                         const Sinks& sinks) {
  PassTables p;
  feed_->BeginPass(core::ts::FromTime(in.time).Seconds(), sinks.feed.serverInfo ? in.budget : 0, in.portInHost);
  while (rows.Next()) {
    auto r = ReadRow(in.columns, rows);
    if (!r) return Fail(r.error());
    addRow(p, *r, in.infoKept, sinks);
  }
  return endPass(in, p, db, stop, sinks);
}

}  // namespace bw::bw_mysql_metrics::processlist
