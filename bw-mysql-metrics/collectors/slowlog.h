#pragma once
// The slow-log capture, once the slow-log variables are probed: the line
// source and the feed over it (slowlog_feed.h).
//
//  - "local": the file the server names in slow_query_log_file (taken in
//    its datadir when the name is relative), opened once and read from
//    its start to its end (slowlog_file.h). When the feed has counted the
//    last line and the log's new digests were sent (slowlog_feed.h),
//    "Slow-log consumed, exiting" and the agent interrupts itself, its
//    shutdown event and exit line saying "slow log read to its end".
//  - "aws": the RDS instance and region of the credentials
//    (aws::host::GetRDSHostInfo) and the RDS log download
//    (aws/slowlog/slowlog.h). When the download ends, "Slow-log reading
//    error, exiting" and the agent interrupts itself ("slow log reading
//    error" in its shutdown event and exit line).
//
// The readers are tasks without the restart wrapper (their end is the
// agent's) on env.tasks, each with its context; a reader stopped by the
// shutdown ends without its exit line, and what it read up to then is
// still counted (the capture's tasks are collector tasks, whose end the
// shutdown waits for before it closes the digest and metric queues).
//
// Threads: StartSlowLogCapture on the start-up task.

#include <functional>
#include <string>

#include "bw-mysql-metrics/agent_env.h"
#include "bw-mysql-metrics/probes.h"

namespace bw::bw_mysql_metrics::collectors {

inline constexpr char kSlowLogReaderTask[] = "slowLogReader";
inline constexpr char kSlowLogConsumed[] = "Slow-log consumed, exiting";
inline constexpr char kSlowLogReadingError[] = "Slow-log reading error, exiting";
// The causes of the two self-interrupts.
inline constexpr char kSlowLogReadToEnd[] = "slow log read to its end";
inline constexpr char kSlowLogReadingEnded[] = "slow log reading error";
inline constexpr char kRDSHostNotAvailable[] = "Off-Host; Slow-log: RDS Host not available:";
inline constexpr char kRDSInstanceNotIdentified[] = "Off-Host; Slow-log: DB instance not identified.";
inline constexpr char kRDSRegionNotSpecified[] = "Off-Host; Slow-log: AWS region not specified";
// Where the server keeps its files, for a relative slow_query_log_file.
inline constexpr char kDatadirQuery[] = "SELECT @@GLOBAL.datadir";

struct SlowLogHooks {
  // A fatal message (status 1): a set-up failure or a read error.
  std::function<void(const std::string&)> fatal;
  // The agent interrupting itself (the orderly shutdown) for a cause.
  std::function<void(const std::string& cause)> interrupt;
};

void StartSlowLogCapture(AgentEnv& env, const ProbeEnv& probe, const SlowLogHooks& hooks);

}  // namespace bw::bw_mysql_metrics::collectors
