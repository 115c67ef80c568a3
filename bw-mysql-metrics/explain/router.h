#pragma once
// The sample router: every query sample (performance_schema, slow log,
// sibling agent) passes from querySamples to explainedQuerySamples through
// it; on the way, samples whose statement can safely be explained are handed
// to the EXPLAIN worker, which attaches the plan or the EXPLAIN error.
//
// The router never waits for the worker: the hand-off is a queue of 5, and
// a sample that does not fit goes on unexplained. Each sample's text is
// read as the server reads it (guard/): one with a locking read, or one
// that would run code beyond the server's side-effect-free built-ins, is
// refused, that text alone (other texts of its query identifier may lack
// it). Which kinds of statement may be explained (a SELECT that reads a
// table, DELETE, UPDATE, INSERT ... SELECT; a single statement; subqueries
// only where the server explains them) is read from the digest and
// remembered per query identifier in two fixed-size sets; a text of an
// identifier known explainable is still checked. Before each EXPLAIN the
// worker asks the server what the text does not show (explainer.h).
//
// Threads: handleSamples runs on the "handleSamples" task and starts the
// worker as a task of its own, which it joins before returning. The
// ExplainProcess state outlives both (one per process).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "bw-mysql-metrics/agent_env.h"
#include "bw-mysql-metrics/connector/server_kind.h"
#include "bw-mysql-metrics/explain/explainer.h"
#include "chan/queue.h"
#include "chan/signal.h"
#include "common/trilean.h"
#include "core/stats/sketch/set.h"
#include "eventreporter/eventreporter.h"
#include "features/features.h"
#include "metricagent/task.h"

namespace bw::bw_mysql_metrics::explain {

inline constexpr size_t kExplainQueueCapacity = 5;
inline constexpr char kExplainWorkerTask[] = "explainSamples";
inline constexpr char kExplainDBReceived[] = "Explain DB connection received, will begin running explains for samples.";
inline constexpr char kExplainErrorEvent[] = "MySQL EXPLAIN error";
inline constexpr char kExplainsDisabled[] = "Cannot EXPLAIN Query Samples, EXPLAINS will be disabled. ERROR: ";
inline constexpr char kDMLExplainDisabled[] =
    "EXPLAIN for DELETE/INSERT/UPDATE was disabled due to lack of privileges; check failed for %016x";
inline constexpr char kRejectedByBlacklist[] = "Rejected by blacklist %s / %d";
inline constexpr char kCantExplain[] = "Can't EXPLAIN query %s / %016x: %s";

// The EXPLAIN connection: the connect task puts at most one pool on it and
// then closes it.
using ExplainDBQueue = chan::Queue<std::shared_ptr<sqldb::DB>>;
inline constexpr size_t kExplainDBCapacity = 1;

// What lives for the whole process: the blacklist and the EXPLAIN level
// (in the Explainer), and whether EXPLAIN of DELETE, INSERT and UPDATE works
// with the agent's privileges (written by the worker only; 3 and 2 are
// final).
struct ExplainProcess {
  ExplainProcess(const clock::Clock& clk, std::string commentPrefix) : explainer(clk, std::move(commentPrefix)) {}
  Explainer explainer;
  common::Trilean dmlExplainAllowed;
};

struct RouterEnv {
  const clock::Clock* clock = nullptr;
  uint64_t hostID = 0;
  int64_t maxSampleSlots = 7500;
  // Whether the server can explain subqueries and DELETE, INSERT and
  // UPDATE (from its version; read on every decision).
  std::function<bool()> explainSubqueriesAndDML;
  // Which product and version the server is (names of built-in functions
  // differ; read on every decision).
  std::function<connector::ServerRelease()> serverRelease;
  // Whether the server has read-only transactions (from its version; read
  // on every EXPLAIN; absent: it has).
  std::function<bool()> readOnlyTransactions;
  // Plans must not carry statement text: sample text off, or only comments
  // sampled.
  bool noJSON = false;
  features::Feature* explainFeature = nullptr;  // "Explain Query Samples"; may be null
  eventreporter::EventQueue* events = nullptr;
  ExplainProcess* process = nullptr;
};

// Which query identifiers may be explained: the router's decision from the
// statement's digest, remembered in two sets, shared with the worker under
// one lock.
class ExplainGate {
 public:
  // Fails for a capacity the sets cannot hold.
  static Result<std::unique_ptr<ExplainGate>> New(int64_t capacity);

  // Whether the statement may be explained; marks the identifier in one of
  // the sets, except for DELETE, UPDATE and INSERT ... SELECT while it is
  // not known whether the agent may explain them. A text with a locking
  // read, or one that would run code beyond the server's side-effect-free
  // built-ins (guard/calls.h), also in an executable comment, is refused
  // and marks nothing. An identifier known not explainable is refused
  // without reading the text; one known explainable still has its text
  // checked, and a text that fails is refused without marking.
  bool canExplain(std::string_view text, uint64_t id, bool subqueriesAndDML, const common::Trilean& dmlAllowed,
                  const connector::ServerRelease& server);
  // Whether the identifier is in the explainable set.
  bool knownExplainable(uint64_t id) const;

 private:
  // kYesUnmarked: DELETE, UPDATE and INSERT ... SELECT while it is not
  // known whether the agent may explain them.
  enum class Verdict { kNo, kYes, kYesUnmarked };
  static Verdict verdict(std::string_view text, bool subqueriesAndDML, const common::Trilean& dmlAllowed);

  ExplainGate() = default;
  bool mark(core::stats::sketch::set::Sketch& set, uint64_t id, bool result);

  mutable std::mutex mu_;
  std::unique_ptr<core::stats::sketch::set::Sketch> explainable_;    // guarded by mu_
  std::unique_ptr<core::stats::sketch::set::Sketch> unexplainable_;  // guarded by mu_
};

// Reads in until it is closed and drained, putting every sample on out
// (waiting while out is full); out is not closed. The worker takes its
// connection from explainDB and ends before this returns. Statements end
// when stop fires.
void handleSamples(const RouterEnv& env, ExplainDBQueue& explainDB, QuerySampleQueue& in, QuerySampleQueue& out,
                   const chan::Signal& stop);

// The router's body for the query-sample pipeline (samples/pipeline.h).
std::function<void(const metricagent::TaskContext&, QuerySampleQueue&, QuerySampleQueue&)> SampleRouter(
    RouterEnv env, ExplainDBQueue& explainDB);

}  // namespace bw::bw_mysql_metrics::explain
