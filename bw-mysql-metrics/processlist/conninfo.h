#pragma once
// The connection-info feed: tells the sibling sniffer agent, which sees
// client connections only as network endpoints, which client address and
// port belong to which connection, user, database, active query and running
// time. Records are chosen during each processlist pass and offered to the
// sibling-agent queue after the pass's sample was sent.
//
// A pass sends at most its budget of records: connections never sent before
// first, then long-running ones (15 s or more), then the rest, longest
// running first within each group. Two sketches remember connections that
// never need a record again and when each was last sent, so a connection is
// re-sent at most every 16 seconds. Addresses missing from the processlist
// come from performance_schema.socket_instances by thread; host names are
// resolved through the non-blocking resolver.
//
// One task (the processlist task); no locking. The sketches live as long as
// the feed, across task restarts.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bw-mysql-metrics/processlist/querier.h"
#include "common/metric_agent_data.h"
#include "common/resolver.h"
#include "core/stats/sketch/lastseen32p.h"
#include "core/stats/sketch/set.h"
#include "errors/errors.h"
#include "proto/query/names.h"

namespace bw::bw_mysql_metrics::processlist {

// Returned by a pass whose records found the sibling-agent queue full.
inline constexpr errors::Sentinel errMetricDataChannelFull{"metricData channel full"};

inline constexpr int64_t kConnInfoDoneCapacity = 5000;
inline constexpr int64_t kConnInfoLastSentCapacity = 15000;
// A connection sent at second s is not considered again before s + 16.
inline constexpr uint32_t kResendAfter = 15;
// Connections running this long are the second group.
inline constexpr uint32_t kLongRunning = 15;
inline constexpr uint32_t kUnknownRuntime = 4294967295u;
using proto::query::kNullDatabase;
inline constexpr char kSocketLookupStatement[] = "SELECT THREAD_ID, IP, PORT FROM performance_schema.socket_instances WHERE THREAD_ID IN (";
inline constexpr char kSummaryFormat[] =
    "MetricAgentConninfo: %d total, %d sent, %d completed, %d unix, %d resolved, %d resolving, %d unresolved, "
    "%d discarded. Error: %v";

// CRC-64/XZ of the value's eight bytes, little-endian: the sketches' key.
uint64_t hashUint64(uint64_t v);
// Whether text is a literal address and port (IPv6 in brackets or not) with
// a port other than 0; names are not looked up.
bool validIPAndPort(std::string_view text);

// One connection's record before sending.
struct Conninfo {
  uint64_t id = 0;
  uint64_t hashedId = 0;
  uint64_t threadId = 0;  // whose socket gives the address; 0 when known or not to be looked up
  uint64_t queryId = 0;
  std::string host;  // address and port, a host name and port, "localhost", or "" until completed
  bool hostIsIP = false;
  std::string user;
  std::string db;
  uint32_t runtime = 0;
};

// The three priority groups of one pass, each kept in descending order of
// runtime with at most the budget's number of records.
class ConninfoBundles {
 public:
  explicit ConninfoBundles(uint32_t maxConninfo = 0) : maxConninfo_(maxConninfo) {}

  // Whether a record of this runtime would be kept in group priority now.
  bool Admits(int priority, uint32_t runtime) const;
  void AddConninfo(int priority, Conninfo c);
  // priority 0: always; 1: while group 0 has room; 2: while groups 0 and 1
  // together have room. Any other priority is a caller bug (throws
  // std::logic_error "worthiness").
  bool SpaceLeft(int priority) const;
  // Group 0's records, then group 1's, then group 2's, at most the budget;
  // then the budget becomes 0 and the groups empty.
  std::vector<Conninfo> GetConninfosAndReset();

 private:
  struct Bundle {
    std::vector<Conninfo> conninfos;
    uint32_t minRuntime = kUnknownRuntime;
    uint32_t maxRuntime = 0;
  };
  static void add(Bundle& b, uint32_t slots, Conninfo c);

  Bundle ciBundles_[3];
  uint32_t maxConninfo_ = 0;
};

// What a row offers the feed; texts valid for the call.
struct ConninfoRow {
  uint64_t id = 0;
  std::optional<double> threadID;
  std::optional<std::string_view> host;
  std::string_view command;
  std::string_view user;
  std::optional<std::string_view> db;
  uint64_t queryId = 0;
  uint32_t runtime = 0;
};

// Where the records go, and what sending needs.
struct ConninfoSinks {
  common::MetricAgentDataQueue* serverInfo = nullptr;
  std::string commentPrefix;
  // Empty: common::ResolveStr.
  std::function<common::ResolvedStr(std::string_view name)> resolve;
  // Called when a pass has records to handle ("Socket Details" is working).
  std::function<void()> socketDetailsOk;
};

struct ConninfoCounts {
  uint32_t total = 0, sent = 0, completed = 0, unix = 0, resolved = 0, resolving = 0, unresolved = 0,
           discarded = 0;
};

class ConninfoFeed {
 public:
  static Result<std::unique_ptr<ConninfoFeed>> New();

  // Starts a pass at second now with its budget (0: no connection-info
  // work); portInHost: HOST carries the client's port (information_schema
  // and SHOW).
  void BeginPass(uint32_t now, uint32_t budget, bool portInHost);
  // Whether this pass does connection-info work at all.
  bool Active() const { return budget_ != 0; }
  // The per-row step, for rows that passed the per-connection filters.
  void Consider(const ConninfoRow& row);
  // Completes, resolves and offers the records chosen this pass to
  // sinks.serverInfo (which must be there when the budget was not 0). Fails
  // with the socket lookup's error (nothing sent) or errMetricDataChannelFull.
  // The lookup runs on db and ends when stop fires.
  Status Send(sqldb::DB& db, const chan::Signal& stop, const ConninfoSinks& sinks);
  // The counts of the last Send.
  const ConninfoCounts& Counts() const { return counts_; }
  // The next two summaries are logged at INFO again.
  void ResetSummaryCount() { conninfoSummaryCount_ = 0; }

 private:
  ConninfoFeed(std::unique_ptr<core::stats::sketch::set::Sketch> done,
               std::unique_ptr<core::stats::sketch::lastseen32p::Sketch> lastSent)
      : connInfoDone_(std::move(done)), connInfoLastSent_(std::move(lastSent)) {}
  Result<std::unordered_map<uint64_t, std::string>> lookupSockets(sqldb::DB& db, const chan::Signal& stop,
                                                                  const std::string& commentPrefix,
                                                                  const std::vector<Conninfo>& cis);
  void summary(const std::optional<Error>& err);

  std::unique_ptr<core::stats::sketch::set::Sketch> connInfoDone_;
  std::unique_ptr<core::stats::sketch::lastseen32p::Sketch> connInfoLastSent_;
  uint32_t conninfoSummaryCount_ = 0;

  // The current pass.
  uint32_t now_ = 0;
  uint32_t budget_ = 0;
  bool portInHost_ = false;
  bool needLookup_ = false;
  ConninfoBundles bundles_;
  ConninfoCounts counts_;
};

}  // namespace bw::bw_mysql_metrics::processlist
