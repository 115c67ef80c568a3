#pragma once
// Query capture from performance_schema, off-host: the digest-metrics task
// "getQueryMetricsPS" (per-query, per-verb, per-schema rates) and the
// statement-history task "GetSamplesPS" (filtered samples onto
// querySamples), sharing the one digest identity provider and the digest
// lock. The work on the rows is perfschema/'s; these are the tasks that
// read the server.
//
// StartPerfSchemaCapture runs on the start-up task once the probes decided
// (env.probes.perfSchemaDigests, env.probes.perfSchemaSamplesTable) and
// returns at once. Each task runs on the periodic runner with a check-in
// handle that the "Query Metrics" or "Query Samples" feature follows.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bw-mysql-metrics/agent_env.h"
#include "bw-mysql-metrics/collectors/context.h"
#include "bw-mysql-metrics/collectors/runner.h"
#include "bw-mysql-metrics/perfschema/digest_metrics.h"
#include "bw-mysql-metrics/perfschema/history_samples.h"
#include "bw-mysql-metrics/perfschema/id_provider.h"
#include "queryagent/filter/filter.h"

namespace bw::bw_mysql_metrics::collectors {

inline constexpr char kUsingPerfSchema[] = "using PERFORMANCE_SCHEMA for query metrics; psSleepTime=";

// The provider of the process, made by the first task that asks for it
// (its warm-up runs in that task; the other waits) and kept for the
// process's life, across restarts of the tasks.
class IDProviderOnce {
 public:
  perfschema::QueryIDProvider& Get(AgentEnv& env);

 private:
  std::once_flag once_;
  std::shared_ptr<perfschema::QueryIDProvider> provider_;
};

class QueryMetricsPS final : public PeriodicCollector {
 public:
  QueryMetricsPS(Context& ctx, std::shared_ptr<IDProviderOnce> ids);
  // The start-up check: the poll statement until it runs (the pre-5.6.9
  // form after error 1054), 30 s apart; the eleventh failure ends the task.
  bool Start() override;
  Next Collect(Pass& pass) override;

 private:
  Context& ctx_;
  std::shared_ptr<IDProviderOnce> ids_;
  Statement sql_;
  std::optional<perfschema::DigestMetrics> metrics_;
};

class SamplesPS final : public PeriodicCollector {
 public:
  SamplesPS(Context& ctx, std::shared_ptr<IDProviderOnce> ids, std::shared_ptr<queryagent::filter::FilterChain> chain);
  bool Start() override;
  Next Collect(Pass& pass) override;

 private:
  // The server's start and current Unix time (from information_schema, or
  // for good from performance_schema once the former is missing).
  Result<std::pair<int64_t, int64_t>> getStartTime();
  Result<perfschema::statementText> fetchText(uint64_t thread, uint64_t event);
  // The bytes of a text the server keeps (kTruncatedTextLength where it
  // does not say).
  size_t sqlTextLength();

  Context& ctx_;
  std::shared_ptr<IDProviderOnce> ids_;
  std::shared_ptr<queryagent::filter::FilterChain> chain_;
  std::string table_;
  Statement textSQL_;
  Statement startSQL_;  // information_schema's form, then performance_schema's
  Statement textLengthSQL_;
  std::optional<perfschema::HistorySamples> history_;
};

// startMonitoringPerfSchema: starts the tasks the probes allow.
void StartPerfSchemaCapture(AgentEnv& env);

}  // namespace bw::bw_mysql_metrics::collectors
