#include "bw-mysql-metrics/explain/router.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <re2/re2.h>

#include "bw-mysql-metrics/events.h"
#include "bw-mysql-metrics/explain/guard/calls.h"
#include "bw-mysql-metrics/explain/guard/locking_read.h"
#include "chan/task.h"
#include "core/digest/flags.h"
#include "core/digest/mysql/mysql.h"
#include "core/sqltext/secrets.h"
#include "log/log.h"
#include "sqldb/errors.h"
#include "text/strings.h"

namespace bw::bw_mysql_metrics::explain {

namespace {

using core::stats::sketch::SeenCertainty;
using features::ServiceState;
using features::ServiceStateSeverity;

// Both match the digest, never the raw text: a SELECT that reads a table,
// and a SELECT nested anywhere after the statement's start.
const re2::RE2& selectFromRegexp() {
  static const re2::RE2 re("^select.+[^0-9a-z_?$~`]from[^0-9a-z_?$~`]");
  return re;
}
const re2::RE2& nestedSelectRegexp() {
  static const re2::RE2 re(".+[^0-9a-z_?$~`]select[^0-9a-z_?$~`]");
  return re;
}

// A database that cannot be named in USE goes on without a plan.
bool routable(std::string_view database) {
  if (database.empty() || database == kUnknownDatabase) return false;
  return database.find_first_of("`; ") == std::string_view::npos;
}

class worker {
 public:
  worker(const RouterEnv& env, ExplainGate& gate, ExplainDBQueue& explainDB, QuerySampleQueue& out,
         const chan::Signal& stop)
      : env_(env), gate_(gate), explainDB_(explainDB), out_(out), stop_(stop) {}

  ~worker() {
    if (pool_) pool_->Close();
  }

  // Explains or forwards every sample until the queue is closed and drained.
  void run(QuerySampleQueue& explainQueue) {
    while (auto s = explainQueue.Receive()) {
      if (!pool_ && !noPool_) takePool();
      if (pool_) explain(**s);
      out_.Send(std::move(*s));
    }
  }

 private:
  void takePool() {
    auto p = explainDB_.TryReceive();
    // Closed and empty: no connection will come; the samples still queued
    // and later ones go on without plans.
    if (!p && explainDB_.Closed()) {
      p = explainDB_.TryReceive();
      if (!p) {
        noPool_ = true;
        log::Debugln("no EXPLAIN connection: query samples go on without plans");
        return;
      }
    }
    if (!p) return;
    pool_ = std::move(*p);
    LimitToOne(*pool_);
    log::Println(kExplainDBReceived);
  }

  bool subqueriesAndDML() const { return env_.explainSubqueriesAndDML && env_.explainSubqueriesAndDML(); }

  void explain(api_client::QuerySample& s) {
    common::Trilean& dml = env_.process->dmlExplainAllowed;
    ExplainServer server;
    if (env_.serverRelease) server.release = env_.serverRelease();
    if (env_.readOnlyTransactions) server.readOnlyTransactions = env_.readOnlyTransactions();
    ExplainOutcome o = env_.process->explainer.explainQuery(*pool_, stop_, s.Query, s.Text.value_or(""),
                                                            s.Database, env_.noJSON, server);
    if (!o.err) {
      if (!o.plan.empty()) s.Plan = std::move(o.plan);
      if (env_.explainFeature) env_.explainFeature->SetState(ServiceState::kOk);
      // Only DELETE, UPDATE and INSERT ... SELECT reach the worker unmarked.
      if (subqueriesAndDML() && !dml.IsKnown() && !gate_.knownExplainable(s.Query)) dml.SetTrue();
      return;
    }
    const Error& err = *o.err;
    if (err.Is(kErrBlacklisted)) {
      log::Debugf(kRejectedByBlacklist, s.Database, s.Query);
      return;
    }
    // Refused as a text the gate refuses is: no plan, nothing attached.
    if (err.Is(guard::kErrHiddenCode)) {
      log::Debugf(kCantExplain, s.Database, s.Query, err.Text());
      return;
    }
    const int code = err.Code();
    const bool expected = s.Database.empty() || s.Database == kUnknownDatabase || s.Database == kNullDatabase ||
                          code == sqldb::kErDBAccessDenied || code == sqldb::kErNoSuchTable ||
                          code == sqldb::kErUnknownTable || code == sqldb::kErViewNoExplain;
    std::optional<api_client::ExplainError> attach;
    // The server quotes the statement in its message without escaping it
    // ("near 'BY 'pw'' at line 1"); the sample itself loses the same part
    // on its way out.
    const std::string shown = core::sqltext::MayCarrySecrets(s.Text.value_or(""))
                                  ? core::sqltext::HideQuoted(err.Text())
                                  : std::string(err.Text());
    if (expected) {
      log::Debugf(kCantExplain, s.Database, s.Query, shown);
    } else {
      log::Printf(kCantExplain, s.Database, s.Query, shown);
      attach = std::move(o.explainError);
    }
    if (code == sqldb::kErDBAccessDenied) disable(err);
    if (code == sqldb::kErTableAccessDenied && subqueriesAndDML() && !dml.IsTrue() &&
        !gate_.knownExplainable(s.Query)) {
      attach.reset();
      if (!dml.IsFalse()) {
        dml.SetFalse();
        log::Printf(kDMLExplainDisabled, s.Query);
      }
    }
    s.ExplainError = std::move(attach);
  }

  // The agent may not explain in this database at all: no more EXPLAINs.
  void disable(const Error& err) {
    pool_->Close();
    pool_.reset();
    const std::string message =
        kExplainsDisabled + std::to_string(err.Code()) + " - " + std::string(sqldb::ServerMessage(err));
    if (env_.explainFeature) {
      env_.explainFeature->SetStateExtra(ServiceState::kSetupRequired, ServiceStateSeverity::kWarn, message);
    }
    if (env_.events) env_.events->Send(NewEvent(*env_.clock, env_.hostID, kExplainErrorEvent, "warn", message));
  }

  const RouterEnv& env_;
  ExplainGate& gate_;
  ExplainDBQueue& explainDB_;
  QuerySampleQueue& out_;
  const chan::Signal& stop_;
  std::shared_ptr<sqldb::DB> pool_;
  bool noPool_ = false;
};

}  // namespace

Result<std::unique_ptr<ExplainGate>> ExplainGate::New(int64_t capacity) {
  auto explainable = core::stats::sketch::set::NewSketch(capacity);
  if (!explainable) return Fail(explainable.error());
  auto unexplainable = core::stats::sketch::set::NewSketch(capacity);
  if (!unexplainable) return Fail(unexplainable.error());
  std::unique_ptr<ExplainGate> g(new ExplainGate());
  g->explainable_ = std::move(*explainable);
  g->unexplainable_ = std::move(*unexplainable);
  return g;
}

bool ExplainGate::mark(core::stats::sketch::set::Sketch& set, uint64_t id, bool result) {
  std::lock_guard g(mu_);
  set.Update(id);
  return result;
}

bool ExplainGate::knownExplainable(uint64_t id) const {
  std::lock_guard g(mu_);
  return explainable_->Lookup(id) == SeenCertainty::kSeen;
}

ExplainGate::Verdict ExplainGate::verdict(std::string_view text, bool subqueriesAndDML,
                                         const common::Trilean& dmlAllowed) {
  auto d = core::digest::mysql::TweakedDigest(std::string(text), core::digest::kNoLengthLimit,
                                              core::digest::SqlDigestFlags{0});
  if (d.Truncated || text::Contains(d.Digest, ";")) return Verdict::kNo;
  if (d.Verb == "select") {
    if (text::Contains(d.Digest, "for update") || text::Contains(d.Digest, "lock in share mode")) return Verdict::kNo;
    if (!re2::RE2::PartialMatch(d.Digest, selectFromRegexp())) return Verdict::kNo;
    if (subqueriesAndDML) return Verdict::kYes;
    if (re2::RE2::PartialMatch(d.Digest, nestedSelectRegexp())) return Verdict::kNo;
    return Verdict::kYes;
  }
  if (d.Verb == "delete" || d.Verb == "update") {
    if (!subqueriesAndDML || dmlAllowed.IsFalse()) return Verdict::kNo;
    if (dmlAllowed.IsTrue()) return Verdict::kYes;
    return Verdict::kYesUnmarked;
  }
  if (d.Verb == "insert") {
    if (!subqueriesAndDML || dmlAllowed.IsFalse() || !re2::RE2::PartialMatch(d.Digest, nestedSelectRegexp())) {
      return Verdict::kNo;
    }
    if (dmlAllowed.IsTrue()) return Verdict::kYes;
    return Verdict::kYesUnmarked;
  }
  return Verdict::kNo;
}

bool ExplainGate::canExplain(std::string_view text, uint64_t id, bool subqueriesAndDML,
                             const common::Trilean& dmlAllowed, const connector::ServerRelease& server) {
  if (id == 0) return false;
  // The server executes what the digest leaves out (executable comments)
  // and calls what the digest keeps only as a name: a locking read or a
  // call found there is refused for this text alone, since other texts of
  // the identifier may not have it.
  if (guard::HasLockingRead(text) || guard::RunsUnsafeCode(text, server)) return false;
  bool knownYes = false;
  {
    std::lock_guard g(mu_);
    knownYes = explainable_->Lookup(id) == SeenCertainty::kSeen;
    if (!knownYes && unexplainable_->Lookup(id) == SeenCertainty::kSeen) {
      unexplainable_->Update(id);
      return false;
    }
  }
  const Verdict v = verdict(text, subqueriesAndDML, dmlAllowed);
  // Texts of one identifier differ (a second statement in the same packet,
  // MariaDB's digest of a multi-statement text): a known explainable
  // identifier still has its text checked, and a text that fails is refused
  // without changing what is known of the identifier.
  if (knownYes) return v != Verdict::kNo && mark(*explainable_, id, true);
  switch (v) {
    case Verdict::kNo:
      return mark(*unexplainable_, id, false);
    case Verdict::kYes:
      return mark(*explainable_, id, true);
    case Verdict::kYesUnmarked:
      return true;
  }
  return false;
}

void handleSamples(const RouterEnv& env, ExplainDBQueue& explainDB, QuerySampleQueue& in, QuerySampleQueue& out,
                   const chan::Signal& stop) {
  auto gate = ExplainGate::New(env.maxSampleSlots);
  if (!gate) {
    // The option checks keep max-sample-slots valid; this is a fault.
    throw std::logic_error("explain sets: " + gate.error().Text());
  }
  QuerySampleQueue explainQueue(kExplainQueueCapacity);
  chan::Task w = chan::Go(kExplainWorkerTask, [&](const chan::Signal&) {
    worker(env, **gate, explainDB, out, stop).run(explainQueue);
  });
  // However the router ends, the worker's input closes first so it can end.
  struct closeFirst {
    QuerySampleQueue& q;
    ~closeFirst() { q.Close(); }
  } closer{explainQueue};

  while (auto got = in.Receive()) {
    std::shared_ptr<api_client::QuerySample> s = std::move(*got);
    s->Database = std::string(text::TrimBackquotes(s->Database));
    const bool subqueriesAndDML = env.explainSubqueriesAndDML && env.explainSubqueriesAndDML();
    const connector::ServerRelease server = env.serverRelease ? env.serverRelease() : connector::ServerRelease{};
    if (routable(s->Database) && s->CanExplain() &&
        (*gate)->canExplain(*s->Text, s->Query, subqueriesAndDML, env.process->dmlExplainAllowed, server) &&
        explainQueue.TrySend(s)) {
      continue;
    }
    out.Send(std::move(s));
  }
  explainQueue.Close();
  w.Join();
}

std::function<void(const metricagent::TaskContext&, QuerySampleQueue&, QuerySampleQueue&)> SampleRouter(
    RouterEnv env, ExplainDBQueue& explainDB) {
  return [env = std::move(env), &explainDB](const metricagent::TaskContext& ctx, QuerySampleQueue& in,
                                             QuerySampleQueue& out) {
    handleSamples(env, explainDB, in, out, ctx.Stop());
  };
}

}  // namespace bw::bw_mysql_metrics::explain
