/*
 * Implements the start-up probes. Each probe reads server values through env.db, bounded by
 * env.stop, and turns what it finds into a return value. When something is missing, it also writes
 * a log line, sends an event on env.events and sets the state of the Query Metrics or Query
 * Samples feature. The anonymous helpers read single values, count changed rows and run the
 * enabling UPDATEs. The digest and samples probes rerun once without force after a successful
 * enabling, so the consumers are read again.
 */
#include "bw-mysql-metrics/probes.h"

#include "bw-mysql-metrics/events.h"
#include "log/log.h"
#include "sqldb/errors.h"
#include "text/number.h"
#include "text/strings.h"

namespace bw::bw_mysql_metrics {

namespace {

using features::ServiceState;
using features::ServiceStateSeverity;

// These are the exact statement texts. Each call site decides whether to prefix them with
// env.commentPrefix, and the test fakes match that exact text.
constexpr char kFuncCount[] = "SELECT COUNT(*) FROM `mysql`.`func`";
constexpr char kSessionVariablesCount[] = "SELECT COUNT(*) FROM `information_schema`.`SESSION_VARIABLES`";
constexpr char kPerformanceSchema[] = "SELECT @@performance_schema";
constexpr char kSetupConsumersCount[] = "SELECT COUNT(*) FROM performance_schema.setup_consumers";
constexpr char kDigestConsumer[] =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'statements_digest'";
constexpr char kDigestSummary[] = "SELECT 'YES' FROM performance_schema.events_statements_summary_by_digest LIMIT 1";
// This update is sent without the comment prefix, unlike the sample-consumer update below.
constexpr char kEnableDigestConsumer[] =
    "UPDATE performance_schema.setup_consumers SET enabled='YES' WHERE name='statements_digest'";
constexpr char kHistoryLongConsumer[] =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'events_statements_history_long'";
constexpr char kHistoryLongRows[] = "SELECT 'YES' FROM performance_schema.events_statements_history_long LIMIT 1";
constexpr char kCurrentConsumer[] =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'events_statements_current'";
constexpr char kHistoryConsumer[] =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'events_statements_history'";
// One UPDATE turns on both current and history_long; its changed-row count is above zero when at
// least one of the two was off.
constexpr char kEnableSampleConsumers[] =
    "UPDATE performance_schema.setup_consumers SET enabled='YES' WHERE name IN "
    "('events_statements_current','events_statements_history_long')";
constexpr char kSlowLogFile[] = "select @@GLOBAL.slow_query_log_file";
constexpr char kSlowQueryLog[] = "SELECT @@slow_query_log";
constexpr char kLongQueryTime[] = "SELECT @@long_query_time";

// OFF in any letter case, or 0, counts as off; any other text, such as ON or 1, counts as on.
bool isOff(const std::string& value) { return text::EqualFoldASCII(value, "off") || value == "0"; }

// This is plain concatenation, so the prefix must end with its own separator; both test prefixes
// end in a space.
std::string tagged(const ProbeEnv& env, std::string_view sql) { return env.commentPrefix + std::string(sql); }

// The one value of the first row as text; a NULL reads as empty text
// (sqldb::kNoRows when there is no row).
Result<std::string> text(const ProbeEnv& env, std::string_view sql) {
  std::optional<std::string> v;
  if (auto s = env.db->QueryRow(*env.stop, sql).Scan(v); !s) return Fail(s.error());
  return v.value_or(std::string());
}

Result<int64_t> integer(const ProbeEnv& env, std::string_view sql) {
  int64_t v = 0;
  if (auto s = env.db->QueryRow(*env.stop, sql).Scan(v); !s) return Fail(s.error());
  return v;
}

// The statement's count of changed rows.
Result<int64_t> changedRows(const ProbeEnv& env, std::string_view sql) {
  // Exec errors pass through unchanged; rows_affected is cast to signed so tryEnabling can compare
  // it with zero.
  auto r = env.db->Exec(*env.stop, sql);
  if (!r) return Fail(r.error());
  return static_cast<int64_t>(r->rows_affected);
}

// A QueryRow scan gives this error when the statement returned no row. The probes read it as
// "consumer or table absent", not as a failed read.
bool noRows(const Error& err) { return err.Is(sqldb::kNoRows); }

// env.events and env.clock are dereferenced here, so both must be set whenever a probe can report.
void putEvent(const ProbeEnv& env, const char* type, const char* level, const std::string& message) {
  env.events->Send(NewEvent(*env.clock, env.hostID, type, level, message));
}

void setFeature(features::Feature* f, ServiceState state, ServiceStateSeverity severity, const std::string& extra) {
  // The feature pointers in env may be null; then no state is recorded.
  if (f) f->SetStateExtra(state, severity, extra);
}

// Runs an enabling statement; true when it reports success (the probe then
// runs again without force).
bool tryEnabling(const ProbeEnv& env, const std::string& sql, const char* errText, const char* enabledText,
                 const char* alreadyText) {
  // A failed UPDATE is logged with its error and counts as not enabled, so the caller falls
  // through to its setup-required message.
  auto changed = changedRows(env, sql);
  if (!changed) {
    log::Warnln(errText, changed.error());
    return false;
  }
  // Only a positive count means something was switched on. Zero means the rows were already YES,
  // and returning false then stops the caller from rerunning the probe.
  if (*changed > 0) {
    log::Println(enabledText);
    return true;
  }
  log::Println(alreadyText);
  return false;
}

bool enableDigests(const ProbeEnv& env, bool force) {
  // Without force nothing is sent, so the rerun, which passes false, can never enable a second
  // time.
  if (!force) return false;
  return tryEnabling(env, kEnableDigestConsumer, "error trying to enable digest consumer:", "enabled digest consumer",
                     "digest consumer already enabled");
}

bool enableSamples(const ProbeEnv& env, bool force) {
  if (!force) return false;
  // Unlike the digest update, this statement goes out tagged.
  return tryEnabling(env, tagged(env, kEnableSampleConsumers), "error trying to enable sample consumers:",
                     "enabled sample consumers", "sample consumers already enabled");
}

}  // namespace

std::pair<bool, bool> schemasCheck(const ProbeEnv& env) {
  // Both counts are read even when the first fails; neither failure stops the other.
  auto func = integer(env, tagged(env, kFuncCount));
  auto vars = integer(env, tagged(env, kSessionVariablesCount));
  // Only the success of the mysql.func read matters, while SESSION_VARIABLES must also count more
  // than zero. For example, func 0 and 500 variables give (true, true).
  return {bool(func), vars && *vars > 0};
}

Status perfSchemaEnabled(const ProbeEnv& env) {
  auto value = text(env, kPerformanceSchema);
  if (!value) return Fail("Error reading mysql performance_schema status: " + value.error().Text());
  // The value is echoed as read, so OFF, off and 0 each appear verbatim in the message.
  if (isOff(*value)) return Fail("PERFORMANCE_SCHEMA metrics not available: performance_schema = " + *value);
  // Only the success of the setup_consumers count is checked, not its value.
  if (auto n = integer(env, kSetupConsumersCount); !n) {
    return Fail("PERFORMANCE_SCHEMA metrics not available, cannot access setup_consumers: " + n.error().Text());
  }
  return Ok();
}

bool perfSchemaDigestsEnabled(const ProbeEnv& env, bool force) {
  std::string message;
  // Each branch below sets message only when there is a problem, so an empty message at the end
  // means digests are usable.
  auto enabled = text(env, kDigestConsumer);
  if (!enabled) {
    // No row means the server has no such consumer; any other error is passed on with its text.
    message = noRows(enabled.error()) ? "statements_digest consumer not available"
                                              : "Error reading statements_digest status: " + enabled.error().Text();
  } else if (*enabled != "YES") {
    // After a successful enabling, the probe reruns without force, so the consumer and the summary
    // table are read afresh. For example, NO, then an UPDATE affecting 1 row, then YES and a
    // summary row gives true with no event.
    if (enableDigests(env, force)) return perfSchemaDigestsEnabled(env, false);
    message = "statements_digest consumer not enabled";
  } else if (auto summary = text(env, kDigestSummary); !summary) {
    message = "mysql_upgrade needed? Error reading P_S.events_statements_summary_by_digest: " + summary.error().Text();
  }
  if (message.empty()) return true;
  log::Warnln(message);
  putEvent(env, "Query Metrics Unavailable", "warn", message);
  // Digest problems set Query Metrics at kError severity, whereas the samples probe uses kDefault
  // for Query Samples.
  setFeature(env.queryMetrics, ServiceState::kSetupRequired, ServiceStateSeverity::kError, message);
  return false;
}

std::string perfSchemaSamplesEnabled(const ProbeEnv& env, bool force, bool disableSampling,
                                     bool enablePsAltSamples) {
  // With sampling disabled the probe returns at once, sending no statement and leaving Query
  // Samples in its initial state.
  if (disableSampling) return {};
  // table is the chosen result. message is the reason that goes to the log, the event and the
  // feature. extra holds the ENABLED values read and goes to the log only.
  std::string table, message, extra;
  // This is set only when history_long is disabled or its table is unusable, the cases in which
  // the shorter history table may stand in.
  bool altAllowed = false;
  // setup records the message and sets Query Samples to the given state at kDefault severity; a
  // later call overwrites both.
  auto setup = [&](ServiceState state, const std::string& m) {
    message = m;
    setFeature(env.querySamples, state, ServiceStateSeverity::kDefault, message);
  };

  auto longConsumer = text(env, tagged(env, kHistoryLongConsumer));
  // A missing history_long consumer row makes samples unsupported with no message. No event is
  // sent and the alternative table is not tried.
  if (!longConsumer && noRows(longConsumer.error())) {
    log::Warnln("events_statements_history_long consumer not available");
    setFeature(env.querySamples, ServiceState::kUnsupported, ServiceStateSeverity::kDefault, "");
    return {};
  }
  if (!longConsumer) {
    setup(ServiceState::kSetupRequired,
          "error trying to SELECT from performance_schema.setup_consumers: " + longConsumer.error().Text());
  } else if (*longConsumer != "YES") {
    // This is the same once-only rerun as for digests; the rerun keeps disableSampling and
    // enablePsAltSamples.
    if (enableSamples(env, force)) return perfSchemaSamplesEnabled(env, false, disableSampling, enablePsAltSamples);
    extra = "ENABLED='" + *longConsumer + "'";
    setup(ServiceState::kSetupRequired, "events_statements_history_long consumer not enabled");
    altAllowed = true;
  } else if (auto rows = text(env, tagged(env, kHistoryLongRows)); !rows) {
    if (noRows(rows.error())) {
      if (enableSamples(env, force)) return perfSchemaSamplesEnabled(env, false, disableSampling, enablePsAltSamples);
      setup(ServiceState::kSetupRequired, "P_S.events_statements_history_long has 0 rows. Consumer disabled?");
    } else {
      setup(ServiceState::kSetupRequired,
            "mysql_upgrade needed? Error reading P_S.events_statements_history_long: " + rows.error().Text());
    }
    altAllowed = true;
  } else if (auto current = text(env, tagged(env, kCurrentConsumer)); !current) {
    if (noRows(current.error())) {
      setup(ServiceState::kTemporaryFailure,
            "error trying to SELECT from performance_schema.setup_consumers: " + current.error().Text());
    } else {
      setup(ServiceState::kUnsupported, "events_statements_current consumer not available: " + current.error().Text());
    }
  } else if (*current != "YES") {
    if (enableSamples(env, force)) return perfSchemaSamplesEnabled(env, false, disableSampling, enablePsAltSamples);
    extra = "ENABLED='" + *current + "'";
    setup(ServiceState::kSetupRequired, "events_statements_current consumer not enabled");
  } else {
    // All three checks passed: the history_long consumer is YES, its table has a row, and the
    // current consumer is YES.
    table = kHistoryLongTable;
  }

  // The fallback runs only when a problem was found, no table was chosen, the problem allows it,
  // and the caller asked for it.
  if (enablePsAltSamples && !message.empty() && table.empty() && altAllowed) {
    // The history table is used only with the current consumer on. If current is not YES or cannot
    // be read, the earlier message stands.
    auto current = text(env, tagged(env, kCurrentConsumer));
    if (current && *current == "YES") {
      auto history = text(env, tagged(env, kHistoryConsumer));
      // As with history_long, a missing consumer row makes samples unsupported and ends without an
      // event.
      if (!history && noRows(history.error())) {
        log::Warnln("events_statements_history consumer not available");
        setFeature(env.querySamples, ServiceState::kUnsupported, ServiceStateSeverity::kDefault, "");
        return {};
      }
      if (!history) {
        setup(ServiceState::kSetupRequired,
              message + "; error trying to SELECT from performance_schema.setup_consumers: " + history.error().Text());
      } else if (*history == "YES") {
        table = kHistoryTable;
      } else {
        if (!extra.empty()) extra += "; ";
        // extra gathers both ENABLED values, giving ENABLED='NO'; ENABLED='NO' in the log when
        // both consumers read NO.
        extra += "ENABLED='" + *history + "'";
        // Messages are joined with "; ", so both reasons reach the event, e.g.
        // "events_statements_history_long consumer not enabled; events_statements_history consumer
        // not enabled".
        setup(ServiceState::kSetupRequired, message + "; events_statements_history consumer not enabled");
      }
    }
  }

  // A chosen table overrides any earlier setup message: the feature goes to kOk and no event is
  // sent, as in the fallback case.
  if (!table.empty()) {
    setFeature(env.querySamples, ServiceState::kOk, ServiceStateSeverity::kDefault, "");
    return table;
  }
  if (!message.empty()) {
    // extra goes only to the log; the event carries the message alone.
    log::Warnln(message, extra);
    putEvent(env, "Query Samples Unavailable", "warn", message);
  }
  return {};
}

// This read is untagged; a NULL gives empty text rather than an error.
Result<std::string> getSlowLogSourceFile(const ProbeEnv& env) { return text(env, kSlowLogFile); }

bool slowLogVariablesEnabled(const ProbeEnv& env) {
  auto on = text(env, tagged(env, kSlowQueryLog));
  if (!on) {
    log::Warnln("Error reading slow_query_log variable: " + on.error().Text());
    return false;
  }
  // With the log off, neither feature can use the slow log, so the event is crit and both features
  // are marked setup-required.
  if (isOff(*on)) {
    const std::string message = "slow_query_log variable is disabled: " + *on;
    putEvent(env, "Slow Log Unavailable", "crit", message);
    setFeature(env.queryMetrics, ServiceState::kSetupRequired, ServiceStateSeverity::kError, message);
    setFeature(env.querySamples, ServiceState::kSetupRequired, ServiceStateSeverity::kDefault, message);
    return false;
  }
  auto lqt = text(env, tagged(env, kLongQueryTime));
  // An unreadable or non-numeric long_query_time is only logged. The log itself is on, so the
  // probe still returns true.
  if (!lqt) {
    log::Warnln("Error reading long_query_time: " + lqt.error().Text());
    return true;
  }
  const std::optional<double> seconds = text::ParseNumber<double>(*lqt);
  if (!seconds) {
    log::Warnln("Error reading long query_time:" + std::string("not a number: \"") + *lqt + "\"");
    return true;
  }
  // A threshold above zero still returns true but warns. For example, "10.000000" gives a warn
  // event, while "0.000000" or "0" gives none.
  if (*seconds > 0) {
    const std::string message = "long_query_time variable is not set to 0. It's instead set to " + *lqt;
    putEvent(env, "Slow Log Unavailable", "warn", message);
    setFeature(env.queryMetrics, ServiceState::kSetupRequired, ServiceStateSeverity::kWarn, message);
    setFeature(env.querySamples, ServiceState::kSetupRequired, ServiceStateSeverity::kDefault, message);
  }
  return true;
}

}  // namespace bw::bw_mysql_metrics
