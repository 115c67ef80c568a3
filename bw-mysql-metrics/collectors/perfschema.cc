/*
 * Runs the performance_schema query-capture tasks. QueryMetricsPS polls statement digest totals,
 * and SamplesPS polls a statement history table for query samples. StartPerfSchemaCapture launches
 * each only when the environment probes allow it. Both share one IDProviderOnce, so they use a
 * single query ID provider built on first use. Each Start builds its helper (metrics_ or history_)
 * from the context. Each Collect runs its statement under runWithDigestLocked, hands the rows to
 * that helper and maps the outcome to a Next. A cancellation during shutdown becomes a quiet drop
 * instead of a failure.
 */
#include "bw-mysql-metrics/collectors/perfschema.h"

#include <optional>
#include <string>
#include <utility>

#include "bw-mysql-metrics/collectors/table.h"
#include "bw-mysql-metrics/perfschema/digest_lock.h"
#include "dbagent/sample_stats.h"
#include "log/log.h"
#include "metricagent/metricagent.h"
#include "queries/digest_queue.h"
#include "sqldb/errors.h"
#include "text/duration.h"
#include "text/number.h"

namespace bw::bw_mysql_metrics::collectors {

namespace {

using perfschema::runWithDigestLocked;

features::Feature* queryMetricsFeature(const Context& ctx) {
  // This returns null when the agent has no feature set, and Start then skips the checkin mirror.
  return ctx.Features() != nullptr ? ctx.Features()->queryMetrics.get() : nullptr;
}

// A read the shutdown cut short is no failure of the server's: nothing is
// reported and the runner ends the task.
bool cancelled(const Context& ctx, const Error& e) { return ctx.Stop().Fired() && e.Is(sqldb::kCanceled); }

Result<double> number(std::optional<std::string_view> cell) {
  // A NULL cell is an error, not zero.
  if (!cell) return Fail("sql: converting NULL to a number is unsupported");
  auto v = text::ParseNumber<double>(*cell);
  // The negated range test also rejects NaN, because comparisons with NaN are false. The bounds
  // keep the later casts to int64 in range.
  if (!v || !(*v > -1e15 && *v < 1e15)) return Fail("not a number of seconds: \"" + std::string(*cell) + "\"");
  return *v;
}

}  // namespace

perfschema::QueryIDProvider& IDProviderOnce::Get(AgentEnv& env) {
  // std::call_once lets the first caller build the provider; concurrent callers wait and all
  // receive the same object.
  std::call_once(once_, [&] {
    perfschema::ProviderEnv pe;
    pe.commentTag = env.queryCommentPrefix;
    pe.clock = env.clock;
    // Without a task set, the provider gets no stop signal.
    if (env.tasks != nullptr) pe.stop = &env.tasks->Stopping();
    // The provider outlives the task that made it, so it holds the pool
    // itself; its statements end on the collectors' shutdown.
    provider_ = perfschema::NewQueryIDProvider(
        env.db,
        [digests = env.digestQueue](uint64_t id, std::string_view digest) {
          // With no digest queue, every digest is reported as skipped.
          return digests != nullptr ? digests->QueueQueryDigest(id, digest) : queries::QueueStatus::kSkipped;
        },
        pe);
  });
  return *provider_;
}

// sql_ holds two forms, kPollSQL first and kPollSQLPre569 second; Start may switch to the second.
QueryMetricsPS::QueryMetricsPS(Context& ctx, std::shared_ptr<IDProviderOnce> ids)
    : PeriodicCollector({.errorPrefix = perfschema::kPollFailed, .errorSticky = false}),
      ctx_(ctx),
      ids_(std::move(ids)),
      sql_(ctx, perfschema::kPollTimer, {perfschema::kPollSQL, perfschema::kPollSQLPre569}) {}

bool QueryMetricsPS::Start() {
  if (auto* f = queryMetricsFeature(ctx_); f != nullptr && ctx_.Checkin() != nullptr) {
    f->MirrorCheckin(*ctx_.Checkin());
  }
  perfschema::DigestMetricsEnv e;
  // The first Start of either task to get here builds the shared provider.
  e.provider = &ids_->Get(ctx_.Env());
  e.stop = &ctx_.Stop();
  e.verbs = &perfschema::bwIdToVerb();
  e.hostID = ctx_.HostID();
  e.othersTolerance = ctx_.Options().psOthersTolerance;
  e.clock = &ctx_.Clock();
  e.metricComponent = metricagent::ObjectNameToMetricComponent;
  // metrics_ is only set here, so Collect depends on Start having run first.
  metrics_.emplace(std::move(e));

  // attempt counts from 0, and the loop gives up only after a failure with attempt at
  // kStartAttempts. That allows kStartAttempts + 1 tries, and a form switch uses one of them.
  for (int attempt = 0;; ++attempt) {
    // Only the success of this trial poll matters; its rows are not read.
    auto rows = runWithDigestLocked([&] { return ctx_.Query(sql_, sqldb::Time{}); });
    if (rows) return true;
    if (attempt >= perfschema::kStartAttempts || cancelled(ctx_, rows.error())) return false;
    // A bad-field error on the first form switches to the second without reporting or sleeping.
    // The Form() == 0 test keeps this from happening twice.
    if (rows.error().Code() == sqldb::kErBadField && sql_.Form() == 0) {
      sql_.Switch();
      log::Println(perfschema::kUsingPre569);
      continue;
    }
    // Other failures mark the checkin as error, log and wait kStartRetry. A false return from
    // SleepFor ends Start with false.
    ctx_.Report(checkin::kError);
    log::Warnln(perfschema::kStartCheckFailed, rows.error());
    if (!ctx_.Clock().SleepFor(perfschema::kStartRetry, &ctx_.Stop())) return false;
  }
}

Next QueryMetricsPS::Collect(Pass& pass) {
  const clock::TimePoint start = ctx_.Clock().Now();
  auto rows = runWithDigestLocked([&] { return ctx_.Query(sql_, metrics_->LowerBound()); });
  // The timing spans the whole runWithDigestLocked call, including any wait for the lock.
  const auto queryTime = std::chrono::duration_cast<std::chrono::nanoseconds>(ctx_.Clock().Now() - start);
  if (!rows) return cancelled(ctx_, rows.error()) ? Next::Quiet().Drop() : Next::Failed(rows.error());
  // BackOff returns an average only when it judges the polls too slow. The rows are then left
  // unread.
  if (auto avg = metrics_->BackOff(queryTime)) {
    // A slow poll costs the server too: leave it alone for ps-sleep-time.
    log::Warnf(perfschema::kBackingOff, *avg);
    // psSleepTime is truncated to whole seconds, so 2.5 s gives a pause of 2.
    const auto pause = std::chrono::duration_cast<std::chrono::seconds>(ctx_.Options().psSleepTime).count();
    return Next::Error().Drop().Pause(static_cast<uint32_t>(pause));
  }
  auto out = metrics_->Poll(*rows, pass.Ts(), queryTime, start);
  rows->Close();
  // The pass's sample is replaced wholesale, not merged.
  pass.Sample() = std::move(out.sample);
  if (out.event) {
    // The UUID is copied before the event is moved into the pass, then handed to Next::Error.
    std::string id = out.event->UUID;
    pass.Event(std::move(*out.event));
    return Next::Error(std::move(id));
  }
  // An incomplete poll still keeps its sample but marks the pass as an error.
  return out.complete ? Next::Ok() : Next::Error();
}

SamplesPS::SamplesPS(Context& ctx, std::shared_ptr<IDProviderOnce> ids,
                     std::shared_ptr<queryagent::filter::FilterChain> chain)
    : PeriodicCollector({.errorPrefix = perfschema::kSamplesQueryFailed, .errorSticky = false}),
      ctx_(ctx),
      ids_(std::move(ids)),
      chain_(std::move(chain)),
      table_(ctx.Probes().perfSchemaSamplesTable),
      textSQL_(ctx, "", {perfschema::textStatement(table_)}),
      startSQL_(ctx, "", {perfschema::kStartTimeSQLIS, perfschema::kStartTimeSQLPS}),
      textLengthSQL_(ctx, "", {perfschema::kSQLTextLengthSQL}) {}

bool SamplesPS::Start() {
  // Mirrors the samples feature into this task's checkin, as QueryMetricsPS does for query
  // metrics.
  if (auto* f = ctx_.Framework().querySamplesFeature.get(); f != nullptr && ctx_.Checkin() != nullptr) {
    f->MirrorCheckin(*ctx_.Checkin());
  }
  // table_ was taken from the probes at construction. An empty name leaves nothing to sample, so
  // the task does not start.
  if (table_.empty()) {
    log::Warnln(perfschema::kBlankTable);
    return false;
  }
  perfschema::HistoryEnv h;
  h.table = table_;
  h.provider = &ids_->Get(ctx_.Env());
  h.stop = &ctx_.Stop();
  h.verbs = &perfschema::bwIdToVerb();
  h.chain = chain_.get();
  // These callbacks capture this, so they are only valid while this SamplesPS exists.
  h.offer = [this](std::shared_ptr<api_client::QuerySample> s) { return ctx_.OfferQuerySample(std::move(s)); };
  h.fetchText = [this](uint64_t thread, uint64_t event) { return fetchText(thread, event); };
  h.isNoRows = [](const Error& e) { return e.Is(sqldb::kNoRows); };
  h.hostID = ctx_.HostID();
  h.maxSampleLength = ctx_.Framework().qa->maxSampleLength;
  h.maxImportantSampleLength = ctx_.Framework().qa->maxImportantSampleLength;
  history_.emplace(std::move(h));
  return true;
}

Result<std::pair<int64_t, int64_t>> SamplesPS::getStartTime() {
  for (;;) {
    std::optional<std::string> start, now;
    // On a missing table or unknown system variable the next SQL form is tried. Once Switch has no
    // form left, the result is kNoUptime.
    if (auto s = ctx_.QueryRow(startSQL_).Scan(start, now); !s) {
      const int code = s.error().Code();
      if (code == sqldb::kErNoSuchTable || code == sqldb::kErUnknownTable || code == sqldb::kErUnknownSystemVariable) {
        if (!startSQL_.Switch()) return Fail(perfschema::kNoUptime);
        continue;
      }
      return Fail(s.error());
    }
    // Servers answer as integers or as doubles: both are read.
    auto startSecs = number(start);
    if (!startSecs) return Fail(startSecs.error());
    auto nowSecs = number(now);
    if (!nowSecs) return Fail(nowSecs.error());
    // Both values truncate toward zero, so "12.9" becomes 12.
    return std::make_pair(static_cast<int64_t>(*startSecs), static_cast<int64_t>(*nowSecs));
  }
}

// A server before the setting (MySQL 5.6) keeps 1024 bytes; one that
// cannot be asked is taken to keep as many.
size_t SamplesPS::sqlTextLength() {
  int64_t length = 0;
  // A failed query, or a length of 0 or less, falls back to kTruncatedTextLength.
  if (auto s = ctx_.QueryRow(textLengthSQL_).Scan(length); !s || length <= 0) return perfschema::kTruncatedTextLength;
  return static_cast<size_t>(length);
}

Result<perfschema::statementText> SamplesPS::fetchText(uint64_t thread, uint64_t event) {
  // The text lookup runs under the digest lock, like the polls.
  auto row = runWithDigestLocked([&] { return ctx_.QueryRow(textSQL_, thread, event); });
  perfschema::statementText t;
  // A scan failure, including the no-row case that history_ tells apart through isNoRows, is
  // passed back as an error.
  if (auto s = row.Scan(t.text, t.user, t.origin); !s) return Fail(s.error());
  return t;
}

Next SamplesPS::Collect(Pass& pass) {
  // The start time is read before polling whenever history_ reports NeedStart.
  if (history_->NeedStart()) {
    const clock::TimePoint t0 = ctx_.Clock().Now();
    auto st = getStartTime();
    const auto took = ctx_.Clock().Now() - t0;
    if (!st) {
      if (cancelled(ctx_, st.error())) return Next::Quiet().Drop();
      if (st.error().Is(perfschema::kNoUptime)) {
        log::Warnln(perfschema::kSamplesFatal, st.error());
        // No form of the uptime query works on this server, so the task ends.
        return Next::Error().Drop().End();
      }
      log::Warnln(perfschema::kUptimeFailed, st.error());
      return Next::Error().Drop().Pause(perfschema::kUptimeRetryTicks);
    }
    // A start-time read slower than kUptimeSlowLimit is discarded even though it succeeded, and it
    // is retried after kUptimeRetryTicks.
    if (took > perfschema::kUptimeSlowLimit) {
      log::Warnln(perfschema::kUptimeSlow);
      return Next::Warn().Drop().Pause(perfschema::kUptimeRetryTicks);
    }
    // Start time and text length are set together, and only after a fast, successful read.
    history_->SetStartTime(st->first, st->second, pass.Ts());
    history_->SetTextLength(sqlTextLength());
  }

  // The context puts the comment tag in front.
  const std::string sql = history_->Statement("");
  auto rows = runWithDigestLocked([&] { return ctx_.Query("Query " + table_, sql); });
  if (!rows) {
    // history_ learns of the failure before anything returns, also on cancellation.
    history_->Failed();
    return cancelled(ctx_, rows.error()) ? Next::Quiet().Drop() : Next::Failed(rows.error());
  }
  auto out = history_->Poll(*rows, pass.Ts(), pass.Time());
  rows->Close();
  pass.Sample() = std::move(out.gauges);
  Next next = out.complete ? Next::Ok() : Next::Error();
  // Poll may ask for an extra pause; 0 means none.
  if (out.pause > 0) next.Pause(out.pause);
  return next;
}

void StartPerfSchemaCapture(AgentEnv& env) {
  auto ids = std::make_shared<IDProviderOnce>();
  // Digest metrics depend only on this probe; samples are decided separately below.
  if (env.probes.perfSchemaDigests) {
    log::Print(kUsingPerfSchema, text::FormatDuration(env.opts->psSleepTime));
    GoPeriodic<QueryMetricsPS>(env, perfschema::kQueryMetricsTask, CheckinKind::kHandle, *env.oneSecondTicker, ids);
  }
  // The probe leaves the table empty when the sampling policy takes no
  // samples.
  if (env.probes.perfSchemaSamplesTable.empty()) return;

  auto base = dbagent::NewSampleChain(env.fw->qa->Sampling());
  if (!base) log::Fatalln("sample filter chain:", base.error());  // the option checks keep this from happening
  // The history chain wraps the sampling chain with the query pattern filter, and one chain is
  // shared by the SamplesPS task.
  auto chain = std::make_shared<queryagent::filter::FilterChain>(
      perfschema::NewHistoryChain(*base, env.fw->queryPatternFilter));
  // Both tasks receive the same ids, so whichever starts first builds the provider.
  GoPeriodic<SamplesPS>(env, perfschema::kSamplesTask, CheckinKind::kHandle, *env.oneSecondTicker, ids, chain);
}

}  // namespace bw::bw_mysql_metrics::collectors
