/*
 * Runs the getInnodbStatus pass: it reads the SHOW ENGINE INNODB STATUS text at most once per
 * configured period and parses it with a parser state made at start, so the state survives
 * restarts. A parse yields gauge points, queued digests, a deadlock event and, with full-text
 * sampling, foreign-key events. A moving average of read time triggers a hold when reads get slow.
 * A missing privilege, an unsupported server, or no rows on the first read ends the task for good.
 * health_ keeps the last non-empty health, so a hold never hides an earlier Error.
 */
#include "bw-mysql-metrics/collectors/innodb_status.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "bw-mysql-metrics/collectors/table.h"
#include "bw-mysql-metrics/innodbstatus/events.h"
#include "log/log.h"
#include "metricagent/metricagent.h"
#include "queries/digest_queue.h"
#include "sqldb/errors.h"

namespace bw::bw_mysql_metrics::collectors {

namespace {

using namespace std::chrono_literals;

// The statement's expected maximum, beyond which its action timer reports
// the read.
constexpr auto kExpectedStatusRead = 2s;

// Only these codes become the task-ending errors; every other code passes through unchanged and
// fails just that pass.
Error mapReadError(const Error& e) {
  switch (e.Code()) {
    case sqldb::kErSpecificAccessDenied:  // no PROCESS
      return kErrNoProcessPrivilege;
    case sqldb::kErNotSupportedYet:
    case sqldb::kErUnknownStorageEngine:
    case sqldb::kErParse:
      return kErrInnodbStatusUnsupported;
    default:
      return e;
  }
}

// When query analysis is off the digest is dropped; the queue's answer is ignored.
void queueDigest(const Context& ctx, const innodbstatus::QueryDigest& d) {
  if (queries::DigestQueue* q = ctx.Digests()) (void)q->QueueQueryDigest(d.id, d.digest);
}

void addPoints(core::telemetry::Sample& s, const std::optional<innodbstatus::Metrics>& metrics) {
  if (!metrics) return;
  s.Reserve(metrics->size());
  for (const auto& [key, value] : *metrics) {
    s.Add(kInnodbStatusPrefix + std::string(key), value, core::telemetry::kTypeGauge);
  }
}

}  // namespace

Result<std::string> getShowEngineInnodbStatusText(const Context& ctx, const Statement& sql) {
  // The privilege is checked before sending, so a server is never asked without PROCESS.
  if (!ctx.Privileges().hasProcessPrivilege()) return Fail(kErrNoProcessPrivilege);
  auto rows = ctx.Query(sql);
  if (!rows) return Fail(mapReadError(rows.error()));
  // Type, name and status; or the status alone.
  const size_t columns = rows->ColumnCount();
  // The status is always the last column: index 2 with three columns, index 0 with one.
  if (columns != 1 && columns != 3) {
    log::Warnln("SHOW ENGINE INNODB STATUS returns", columns, "columns");
    return Fail(kErrInnodbStatusUnsupported);
  }
  // Collect treats kNoRows as final only on the first read.
  if (!rows->Next()) return Fail(sqldb::kNoRows);
  const std::optional<std::string_view> status = rows->Cell(columns - 1);
  // A NULL or empty status gives kEOF, which Collect handles as an ordinary failed pass.
  if (!status || status->empty()) return Fail(errors::kEOF);
  return std::string(*status);
}

InnodbStatus::InnodbStatus(Context& ctx, InnodbStatusSettings settings,
                           std::shared_ptr<innodbstatus::ParserState> parser)
    : PeriodicCollector(
          {.errorPrefix = "getInnodbStatus:", .errorRepeat = 0s, .errorSticky = true, .repeatLast = true}),
      ctx_(ctx),
      settings_(settings),
      parser_(std::move(parser)),
      sql_(ctx, kInnodbStatusTimer, {kInnodbStatusSQL}, kExpectedStatusRead),
      readTime_(ewma::NewMovingAverage(40)) {}

Next InnodbStatus::health(Next next) {
  if (!next.Health().empty()) health_ = next.Health();
  return next;
}

Next InnodbStatus::Collect(Pass& pass) {
  // No reads piled onto a server that stopped answering.
  if (ctx_.Hooks().isAlive && !ctx_.Hooks().isAlive()) return Next::Quiet().Drop();
  const uint32_t now = pass.Ts().Seconds();
  // Reads stay kInnodbStatusMinGap apart, and a hold's end lies ahead.
  if (static_cast<int64_t>(now) < static_cast<int64_t>(lastRead_) + kInnodbStatusMinGap) {
    pass.Repeat();
    return Next::Quiet();
  }
  // The host id goes to Due together with the period.
  if (!pass.Due(settings_.period, static_cast<uint32_t>(ctx_.HostID()))) {
    pass.Repeat();
    return Next::Quiet();
  }

  // The average is reset to 0 so that reads after the hold start fresh. When the last health was
  // Error the hold stays quiet, which leaves the Error showing.
  if (readTime_->Value() > kInnodbStatusSlowReadNs) {
    log::Warnf(kInnodbStatusHold, readTime_->Value() / 1e9);
    readTime_->Set(0);
    lastRead_ = now + kInnodbStatusHoldPeriods * settings_.period;
    return (health_ == checkin::kError ? Next::Quiet() : health(Next::Warn())).Drop();
  }

  const clock::TimePoint started = ctx_.Clock().Now();
  Result<std::string> text = getShowEngineInnodbStatusText(ctx_, sql_);
  // Failed reads count too: slow failures also lead to a hold.
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(ctx_.Clock().Now() - started);
  // Clamped at 0 so that a clock stepping backwards cannot add a negative duration.
  readTime_->Add(static_cast<double>(std::max<int64_t>(0, took.count())));
  if (!text) {
    const Error& err = text.error();
    if (err.Is(kErrNoProcessPrivilege)) {
      log::Warnln(kInnodbStatusNoProcess);
      return health(Next::Warn(ctx_.Privileges().needsProcessPrivilege(&ctx_.Events()))).End();
    }
    if (err.Is(kErrInnodbStatusUnsupported)) {
      log::Warnln(kInnodbStatusUnsupported);
      return health(Next::Warn()).End();
    }
    // After the first read, an empty result is only a failed pass.
    if (err.Is(sqldb::kNoRows) && firstRead_) {
      log::Warnln(kInnodbStatusNoRows);
      return health(Next::Warn()).End();
    }
    // Failed reads also set lastRead_, so retries still keep the minimum gap.
    lastRead_ = now;
    return health(Next::Failed(err));
  }

  innodbstatus::Parsed parsed = innodbstatus::parseShowEngineInnodbStatus(firstRead_, *text, *parser_);
  for (const std::string& w : parsed.warnings) log::Warnln(w);
  for (const innodbstatus::QueryDigest& d : parsed.digests) queueDigest(ctx_, d);
  if (parsed.deadlock) {
    // The deadlock event is stamped from the clock, not from the pass time.
    pass.Event(innodbstatus::DeadlockEvent(*parsed.deadlock, core::ts::FromTime(ctx_.Clock().Now()).Seconds(),
                                           ctx_.HostID()));
  }
  lastRead_ = now;
  // What was read before a failing section is repeated too.
  addPoints(pass.Sample(), parsed.metrics);
  pass.Keep();
  // Taken when the parse failed. The points from before the failing section were already kept, and
  // firstRead_ stays true until a read parses fully.
  if (!parsed.error) {
    // Once per run of failures.
    if (logParseFailure_) log::Warnln(kInnodbStatusUnparsable, parsed.error.error().Text());
    logParseFailure_ = false;
    return health(Next::Error()).Drop();
  }
  logParseFailure_ = true;
  if (settings_.foreignKeyEvents) foreignKeyStep(pass, parsed, firstRead_);
  firstRead_ = false;
  return health(Next::Ok());
}

void InnodbStatus::foreignKeyStep(Pass& pass, const innodbstatus::Parsed& parsed, bool firstRead) {
  // Only changes of the foreign-key error count; the same text seen again gives no event.
  if (parsed.fkError == lastForeignKeyError_) return;
  lastForeignKeyError_ = parsed.fkError;
  // An error already there at the first read predates the task.
  if (parsed.fkError.empty() || firstRead) return;
  std::optional<innodbstatus::ForeignKeyEvent> fk =
      innodbstatus::foreignKeyEvent(parsed, pass.Ts().Seconds(), ctx_.HostID());
  if (!fk) return;
  if (!fk->info.empty()) log::Println(fk->info);
  if (fk->digest) queueDigest(ctx_, *fk->digest);
  pass.Event(std::move(fk->event));
}

bool innodbStatusGate(Context& ctx) { return ctx.Options().showInnodbStatus > 0; }

void startInnodbStatus(AgentEnv& env) {
  InnodbStatusSettings settings;
  settings.period = static_cast<uint32_t>(env.opts->showInnodbStatus);
  // Foreign-key events come only with full-text sampling.
  settings.foreignKeyEvents = metricagent::Sampling(*env.fw).FullText();
  // Made here, so that the task's restarts keep it.
  auto parser = std::make_shared<innodbstatus::ParserState>();
  // Runs on the one-second ticker with a check-in handle; the same option value that gates the
  // task is its period.
  GoPeriodic<InnodbStatus>(env, kInnodbStatusTask, CheckinKind::kHandle, *env.oneSecondTicker, settings, parser);
}

}  // namespace bw::bw_mysql_metrics::collectors
