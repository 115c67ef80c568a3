#pragma once
// What the server offers, asked once at start-up before the collectors and
// the query capture start: whether two system tables can be read, whether
// performance_schema is on and which of its statement consumers are enabled
// (enabling them on request), which statement history table can feed query
// samples, and whether the slow log is usable. What is missing is reported
// three ways: a log line, an event, and the state of the "Query Metrics" and
// "Query Samples" features.
//
// Threads: the start-up task; the probes wait while the event queue is full.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "chan/signal.h"
#include "clock/clock.h"
#include "errors/errors.h"
#include "eventreporter/eventreporter.h"
#include "features/features.h"
#include "sqldb/db.h"

namespace bw::bw_mysql_metrics {

struct ProbeEnv {
  // The server; every statement ends when stop fires.
  sqldb::DB* db = nullptr;
  const chan::Signal* stop = nullptr;
  eventreporter::EventQueue* events = nullptr;
  const clock::Clock* clock = nullptr;
  uint64_t hostID = 0;
  std::string commentPrefix;  // put in front of the tagged statements
  features::Feature* queryMetrics = nullptr;
  features::Feature* querySamples = nullptr;
};

inline constexpr char kHistoryLongTable[] = "performance_schema.events_statements_history_long";
inline constexpr char kHistoryTable[] = "performance_schema.events_statements_history";

// (mysql.func readable, information_schema.SESSION_VARIABLES readable and
// not empty).
std::pair<bool, bool> schemasCheck(const ProbeEnv& env);

// None when performance_schema is usable, else why not.
Status perfSchemaEnabled(const ProbeEnv& env);

// True when statement digests can be read; force tries enabling the
// consumer.
bool perfSchemaDigestsEnabled(const ProbeEnv& env, bool force);

// The statement history table to sample from, or empty text when none can
// be used.
std::string perfSchemaSamplesEnabled(const ProbeEnv& env, bool force, bool disableSampling,
                                     bool enablePsAltSamples);

// The server's slow_query_log_file.
Result<std::string> getSlowLogSourceFile(const ProbeEnv& env);

// False when the slow log is off or its state cannot be read.
bool slowLogVariablesEnabled(const ProbeEnv& env);

}  // namespace bw::bw_mysql_metrics
