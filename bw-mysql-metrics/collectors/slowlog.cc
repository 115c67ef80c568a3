/*
 * Starts slow-log capture from one of two line sources: a local file the server names, or the RDS
 * log download for the instance the credentials identify. Each source fills a shared line queue
 * that startMonitoringSlowLog parses and feeds on, and a plain reader task closes that queue when
 * reading stops. Set-up failures go to hooks.fatal and nothing is started. When a reader ends
 * outside the shutdown, endReader waits for the feed's consumed signal, prints its exit line and
 * calls hooks.interrupt.
 */
#include "bw-mysql-metrics/collectors/slowlog.h"

#include <memory>
#include <string>
#include <utility>

#include "aws/host/awshost.h"
#include "aws/slowlog/slowlog.h"
#include "awsapi/rds.h"
#include "awsapi/session.h"
#include "bw-mysql-metrics/capture.h"
#include "bw-mysql-metrics/collectors/context.h"
#include "bw-mysql-metrics/collectors/slowlog_feed.h"
#include "bw-mysql-metrics/collectors/slowlog_file.h"
#include "bw-mysql-metrics/collectors/table.h"
#include "chan/select.h"
#include "log/log.h"

namespace bw::bw_mysql_metrics::collectors {

namespace {

namespace parser = slowlog::parser;

// The server names its slow log relative to its data directory unless told
// otherwise (MariaDB's default "<host>-slow.log").
std::string slowLogPath(const ProbeEnv& probe, const std::string& name) {
  // An empty or absolute name is returned unchanged, with no datadir query.
  if (name.empty() || name.front() == '/') return name;
  std::optional<std::string> dir;
  Status read = probe.db->QueryRow(*probe.stop, probe.commentPrefix + kDatadirQuery).Scan(dir);
  // A failed query, a NULL datadir or an empty one all leave the bare name as it came.
  if (!read || !dir || dir->empty()) {
    log::Warnln("slow log: can't read datadir for", name + ":", read ? Error("empty") : read.error());
    return name;
  }
  // Joins with exactly one slash: "/var/lib/mysql/" or "/var/lib/mysql" with "h-slow.log" both
  // give "/var/lib/mysql/h-slow.log".
  return dir->back() == '/' ? *dir + name : *dir + "/" + name;
}

// A reader's end: the feed has counted every line read (or the shutdown
// came first, which says everything itself), then the line and the
// interrupt.
void endReader(Context& ctx, const chan::Signal& consumed, const char* line, const char* cause,
               const SlowLogHooks& hooks) {
  // Waits for whichever fires first; after a stop, no line is printed and no interrupt is sent.
  chan::Select({&consumed, &ctx.Stop()});
  if (ctx.Stop().Fired()) return;
  log::Println(line);
  hooks.interrupt(cause);
}

void startLocal(AgentEnv& env, const ProbeEnv& probe, const SlowLogHooks& hooks) {
  auto name = getSlowLogSourceFile(probe);
  if (!name) {
    hooks.fatal(kSlowLogFileNotFound + name.error().Text());
    return;
  }
  auto opened = SlowLogFile::Open(slowLogPath(probe, *name));
  if (!opened) {
    hooks.fatal(opened.error().Text());
    return;
  }
  // Held by shared pointers so the reader task's lambda keeps the file and queue alive after
  // startLocal returns.
  auto file = std::make_shared<SlowLogFile>(std::move(*opened));
  auto lines = std::make_shared<parser::LineQueue>(kSlowLogLineCapacity);
  // No reset queue: the feed then marks its check-in OK on each new second instead of measuring
  // lag.
  std::shared_ptr<chan::Signal> consumed = startMonitoringSlowLog(env, lines, nullptr);
  if (file->Link().empty()) {
    log::Println("slow log: reading", file->Path());
  } else {
    log::Printf(kReadingLink, file->Path(), file->Link());
  }
  const bool reading =
      GoPlainTask(env, kSlowLogReaderTask, metricagent::CheckinNone(), [file, lines, consumed, hooks](Context& ctx) {
        // A read error is reported as fatal, yet the file and queue are still closed and endReader
        // still runs.
        if (auto read = file->ReadLines(*lines, ctx.Stop()); !read) hooks.fatal(read.error().Text());
        file->Close();
        lines->Close();
        endReader(ctx, *consumed, kSlowLogConsumed, kSlowLogReadToEnd, hooks);
      });
  if (!reading) lines->Close();  // only while the process shuts down
}

void startRDS(AgentEnv& env, const SlowLogHooks& hooks) {
  auto info = aws::host::GetRDSHostInfo(env.creds);
  if (!info) {
    hooks.fatal(std::string(kRDSHostNotAvailable) + " " + info.error().Text());
    return;
  }
  // Each missing field is its own fatal message, checked in this order.
  if (info->Instance.empty()) {
    hooks.fatal(kRDSInstanceNotIdentified);
    return;
  }
  if (info->Region.empty()) {
    hooks.fatal(kRDSRegionNotSpecified);
    return;
  }
  auto lines = std::make_shared<parser::LineQueue>(kSlowLogLineCapacity);
  // Capacity one: while a reset is pending, the feed's TrySend of another fails.
  auto reset = std::make_shared<SlowLogResetQueue>(1);
  std::shared_ptr<chan::Signal> consumed = startMonitoringSlowLog(env, lines, reset);
  const bool reading = GoPlainTask(env, kSlowLogReaderTask, metricagent::CheckinNone(),
              [lines, reset, consumed, info = *info, hooks](Context& ctx) {
                // The instance's region; credentials as the SDK finds them.
                awsapi::SessionOptions o;
                o.region = info.Region;
                // The context's stop and clock let the download end on shutdown and wait on the
                // task's clock.
                o.stop = &ctx.Stop();
                o.clock = &ctx.Clock();
                awsapi::rds::Client client(std::make_shared<awsapi::Session>(o));
                aws::slowlog::FetchSlowLogFromRDS(*lines, *reset, client, info.Instance, aws::slowlog::kLinesPerPortion,
                                                  aws::slowlog::kLogFile, aws::slowlog::kLogType, ctx.Clock(),
                                                  ctx.Stop());
                // Closing both queues after the download lets the parser and the feed drain what
                // was read and end.
                lines->Close();
                reset->Close();
                endReader(ctx, *consumed, kSlowLogReadingError, kSlowLogReadingEnded, hooks);
              });
  if (!reading) lines->Close();  // only while the process shuts down
}

}  // namespace

void StartSlowLogCapture(AgentEnv& env, const ProbeEnv& probe, const SlowLogHooks& hooks) {
  // Any choice other than "local" takes the RDS path.
  if (env.opts->slowLogSource.Choice() == "local") {
    startLocal(env, probe, hooks);
  } else {
    startRDS(env, hooks);
  }
}

}  // namespace bw::bw_mysql_metrics::collectors
