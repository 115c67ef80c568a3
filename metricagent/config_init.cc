/*
 * Sets up the agent's process-wide state in one pass. ConfigInit fills the single Framework
 * returned by Get from the parsed options, builds the API client, and may replace options with
 * ones fetched from the API. It then redirects logging, takes the process lock, starts the signal
 * and profiling tasks, checks in, and turns the sampling, digest and filter options into ready
 * settings. Most helpers in the anonymous namespace are steps of ConfigInit, and later steps read
 * fields that earlier ones set. ProcessTasks and QuerySampleSettings read that state afterwards,
 * so they only give a useful answer once ConfigInit has run.
 */
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <re2/re2.h>

#include "action/action.h"
#include "checkin/checkin.h"
#include "common/fatal.h"
#include "core/digest/options.h"
#include "core/signals/signals.h"
#include "httpc/httpc.h"
#include "log/exit.h"
#include "log/log.h"
#include "metricagent/metricagent.h"
#include "metricagent/rules.h"
#include "options/options.h"
#include "prof/gperftools.h"
#include "prof/profile.h"
#include "sys/locking/locking.h"
#include "sys/ps/bindings.h"
#include "xnet/net_setup.h"
#include "netbase/url.h"

namespace bw::metricagent {

namespace {

// The host type of this program's database; "%t" in credentials-file.
constexpr char kHostType[] = "mysql";

// Created by ConfigInit and never reset; ProcessTasks throws while it is still null.
Tasks* processTasks = nullptr;

// Writes straight to file descriptor 2 and loops over partial writes; it gives up silently on an
// error or a zero-byte write, so the text may be cut short.
void writeStderr(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

signals::EventResult eventResult(const Result<api_client::ApiResponse>& reply) {
  if (reply) return signals::EventResult::kSent;
  if (reply.error().Is(httpc::kTimeLimit) || reply.error().Is(httpc::kHeaderTimeout)) {
    return signals::EventResult::kTimedOut;
  }
  return signals::EventResult::kFailed;
}

// Exits when the API can't supply the config. Otherwise it merges the API's values with the API
// recorded as their source, then exits if the merged set doesn't validate.
void fetchConfigFromAPI(Framework& fw) {
  auto reply = fw.apiClient->Agents.GetConfig(fw.qa->hostID, fw.agentName);
  if (!reply) common::Fatalln(7, "failed to get config from the API:", reply.error());
  // The API may not switch run-time sample text on.
  const bool dyn = fw.opts.dynSampleText;
  fw.cfg->SetMultipleWithSource(config::kSourceAPI, reply->value);
  fw.opts.dynSampleText = dyn;
  if (auto st = fw.cfg->Validate(); !st) log::Fatalln(st.error());
}

// Picks the log sink from --log-type. "file" writes <logDir>/<agent>_<hostID>.log (agent "a" on
// host 12 gives "a_12.log"), rotated by size and backup count, and also captures stdout and
// stderr. "syslog" uses the same name without the suffix. "stderr" keeps the current output, and
// any other value is fatal.
void setUpLogOutput(const Framework& fw) {
  // The level is read before the output is switched and set again afterwards, so the configured
  // level survives the sink setup.
  const log::LogLevel level = log::GetLevel();
  const std::string name = fw.agentName + "_" + std::to_string(fw.qa->hostID);
  if (fw.opts.logType == "file") {
    log::logfile::Options o;
    // logMaxSize counts units of 1,000,000 bytes, so 50 becomes 50,000,000.
    o.MaxSize = fw.opts.logMaxSize * 1000000;
    o.MaxBackups = fw.opts.logMaxBackups;
    o.CaptureStderr = true;
    o.CaptureStdout = true;
    const std::string path = (std::filesystem::path(fw.opts.logDir) / (name + ".log")).string();
    if (auto st = log::UseLogfile(path, o); !st) log::Fatalln(st.error());
  } else if (fw.opts.logType == "syslog") {
    if (auto st = log::UseSyslog(name); !st) log::Fatalln(st.error());
  } else if (fw.opts.logType != "stderr") {
    log::Fatalln("illegal value for --log-type:", fw.opts.logType);
  }
  log::SetLevel(level);
}

// Takes a lock in lockDir named after the agent and host, so a second instance for the same host
// can't run; a supervisor's child skips this. When the lock fails, the reason goes to debug, the
// fixed notice goes straight to stderr, and the process exits with the locking module's status.
void lockProcess(const Framework& fw) {
  if (options::IsSupervisorChild()) return;
  const std::string name = fw.agentName + "_" + std::to_string(fw.qa->hostID);
  if (auto st = sys::locking::LockProcess(fw.opts.lockDir, name); !st) {
    log::Debugln("lock:", st.error());
    writeStderr(std::string(sys::locking::kAnotherInstance) + "\n");
    log::Exit(sys::locking::kAnotherInstanceStatus);
  }
}

// Starts the "signals" task, which handles the standard signals and reports shutdowns through
// sendEvent. The lambdas hold copies of the client handle, host ID, agent name and version.
// ConfigInit then blocks until the task reports that handling has started.
void startInterruptTask(const Framework& fw) {
  signals::ShutdownEventSender sendEvent = [client = fw.apiClient, host = fw.qa->hostID](const std::string& message) {
    return eventResult(checkin::SendShutdownEvent(client->Events, host, message));
  };
  GoPlain("signals", [sendEvent, agent = fw.agentName, version = fw.version,
                      hook = ShutdownHook](const TaskContext&) {
    signals::HandleStandardSignals(sendEvent, agent, version, hook, clock::Real());
  });
  // A fatal message raised from here on goes through the orderly shutdown;
  // one raised before the interrupt queue exists would be lost.
  core::signals::HandlingStarted().Wait();
}

// Sends every current config element back to the API with its value, source and sensitivity flag;
// a failed call only logs a warning.
void reportConfig(Framework& fw) {
  std::map<std::string, api_client::ConfigElem> elems;
  for (const auto& [name, cur] : fw.cfg->CurrentConfig()) {
    elems[name] = api_client::ConfigElem{cur.Value, cur.Source, cur.Sensitive};
  }
  api_client::ConfigData data;
  data.Elems = std::move(elems);
  auto reply = fw.apiClient->Agents.ReportConfig(fw.qa->hostID, fw.agentName, data);
  if (!reply) log::Warnf("can't report config to API: %s", reply.error());
}

// Runs the profiler in its own task with the task's clock and stop signal, so profiling ends when
// the task is stopped; an error is printed, not fatal.
void startProfiling(const Framework& fw) {
  GoPlain("profiling", [client = fw.apiClient, host = fw.qa->hostID, agent = fw.agentName,
                        option = fw.opts.profiling](const TaskContext& ctx) {
    auto profiler = prof::NewPlatformProfiler();
    auto st = prof::Profile(client->Agents, host, agent, option, *profiler, ctx.Clock(), ctx.Stop());
    if (!st) log::Println(st.error());
  });
}

// Replaces the binding option with the binds parsed from it. An empty option, or one that doesn't
// parse, is left unchanged; a binding that names a namespace is fatal.
void applyBinding(Framework& fw) {
  if (fw.opts.binding.empty()) return;
  auto b = sys::ps::ParseBindings(fw.opts.binding, false);
  if (!b) return;
  if (!b->ns.empty()) log::Fatalln("invalid binding namespace", fw.opts.binding);
  fw.opts.binding = b->GetBinds();
}

// Sets the general column-strip regexp first, then one per statement verb for each non-empty verb
// option; any invalid expression is fatal with a message naming its option.
void applyColumnStripping(const FrameworkOptions& o) {
  if (auto st = core::digest::SetColumnStripRegexp(o.stripColumnsRegexp); !st) {
    log::Fatalf("Invalid strip-columns-regexp regexp %q : %v", o.stripColumnsRegexp, st.error());
  }
  // Each entry refers to a string inside o, which outlives the loop below.
  struct One {
    const std::string& expr;
    const char* verb;
    const char* format;
  } each[] = {
      {o.stripColumnsRegexpInsert, "insert", "Invalid strip-columns-regexp-insert regexp %q : %v"},
      {o.stripColumnsRegexpSelect, "select", "Invalid strip-columns-regexp-select regexp %q : %v"},
      {o.stripColumnsRegexpUpdate, "update", "Invalid strip-columns-regexp-update regexp %q : %v"},
  };
  for (const One& e : each) {
    if (e.expr.empty()) continue;
    if (auto st = core::digest::SetColumnStripRegexp(e.expr, {e.verb}); !st) log::Fatalf(e.format, e.expr, st.error());
  }
}

// Compiles without RE2 logging its own errors; the object is returned even when the pattern is
// invalid, so callers must check ok().
std::shared_ptr<const re2::RE2> compile(const std::string& expr) {
  RE2::Options o;
  o.set_log_errors(false);
  return std::make_shared<const re2::RE2>(expr, o);
}

// An empty pattern turns comment-only sampling off and any non-empty one turns it on. "*" keeps it
// on without compiling anything, so queryCommentRegexp stays as it was; any other pattern must
// compile or the process exits.
void applyQueryCommentPattern(Framework& fw) {
  const std::string& p = fw.opts.queryCommentPattern;
  fw.sampleCommentsOnly = !p.empty();
  if (p.empty() || p == "*") return;
  auto re = compile(p);
  if (!re->ok()) log::Fatalf("Invalid query-comment-pattern regexp %q : %v", p, re->error());
  fw.queryCommentRegexp = re;
}

// The first matching case wins: disabled sampling, then disabled sample text, then a Security
// Gateway address. The gateway client is only built when sampling and sample text are both on, and
// securityGatewayQueries points into the client that fw keeps.
void applySamplingSettings(Framework& fw) {
  const FrameworkOptions& o = fw.opts;
  if (o.disableSampling) {
    log::Println("Sampling is disabled: Samples will not be sent to the API");
  } else if (o.disableSamplingText) {
    log::Println("Sample text is disabled: Samples will have text stripped before they are sent to the API");
  } else if (!o.securityGateway.empty()) {
    // The address may carry a password: the log shows it masked.
    log::Println("Sample text will be sent to Security Gateway at", netbase::RedactedURL(o.securityGateway));
    fw.securityGatewayURI = o.securityGateway;
    security_gateway::client::SetSecurityGatewayURI(o.securityGateway);
    fw.securityGatewayClient = security_gateway::client::NewClient("");
    fw.securityGatewayQueries = &fw.securityGatewayClient->Queries;
  }
}


// Every tag must be valid, or the process exits listing them all. Valid tags are sent as host
// properties; a failed call or any status other than 200 only logs a warning.
void applyHostTags(const Framework& fw) {
  const std::vector<std::string>& tags = fw.opts.hostTags.items;
  if (tags.empty()) return;
  for (const std::string& t : tags) {
    if (!ValidHostTag(t)) log::Fatalf("Invalid host-tags value %s", ListText(tags));
  }
  log::Println("Host tagged as:", ListText(tags));
  auto reply = fw.apiClient->Hosts.ModifyProperties(fw.qa->hostID, api_client::HostTags{tags});
  if (!reply) {
    log::Warnln("can't update host-tags variable:", reply.error());
  } else if (reply->status_code != 200) {
    log::Warnln("can't update host-tags: http status code", reply->status_code);
  } else {
    log::Println("updated host-tags with value:", ListText(tags));
  }
}

}  // namespace

// Throws until ConfigInit has created the task starter.
Tasks& ProcessTasks() {
  if (!processTasks) throw std::logic_error("task started before the framework's configuration");
  return *processTasks;
}

// One Framework per process, built on the first call and shared by every caller.
Framework& Get() {
  static Framework fw;
  return fw;
}

// textWhitelist points into the static Framework; the other fields are copied from it at the time
// of the call.
SampleSettings QuerySampleSettings() {
  const Framework& fw = Get();
  SampleSettings s;
  const SamplingPolicy sampling = Sampling(fw);
  s.samplingOff = !sampling.Samples();
  s.textOff = sampling.textOff;
  s.textWhitelist = &fw.textWhitelist;
  s.queryPatternFilter = fw.queryPatternFilter;
  s.sampleCommentsOnly = fw.sampleCommentsOnly;
  s.queryCommentRegexp = fw.queryCommentRegexp;
  s.securityGatewayQueries = fw.securityGatewayQueries;
  return s;
}

void ConfigInit(config::Config& cfg, const std::string& build) {
  if (cfg.Name.empty()) throw std::logic_error("Config not set");
  Framework& fw = Get();
  fw.cfg = &cfg;
  fw.agentName = cfg.Name;
  fw.version = cfg.Version.String();
  fw.build = build;

  // Options are registered on cfg before dbagent processes its own. fw.qa must be set before
  // anything below reads the host ID.
  RegisterFrameworkOptions(cfg, fw.opts);
  fw.qa = &dbagent::ProcessOptions();
  dbagent::ConfigInit(cfg, build, *fw.qa);

  // The token is checked before any client is built.
  if (fw.opts.apiToken.empty()) common::Fatalln(3, "api-token flag required.");

  api_client::SetAPIBaseURL(fw.opts.apiURI);
  fw.apiClient = api_client::NewClient(fw.opts.apiToken);

  // Proxy and certificate setup runs before the first API request, which fetchConfigFromAPI may
  // make on the next line.
  if (auto st = xnet::NetSetup(fw.opts.proxyURI, fw.opts.overrideOSCerts, fw.opts.skipCerts); !st) {
    common::Fatalln(4, "bad proxy:", st.error());
  }
  if (fw.opts.fetchConfig) fetchConfigFromAPI(fw);

  // Every task from here on goes through the one starter, restarted by the
  // wrapper with the configured limits.
  processTasks = new Tasks(clock::Real(), RobustPolicy(fw.opts.robustRate, fw.opts.robustTimeout));

  dbagent::ApplySampleLengthRule(*fw.qa);

  // In dry-run mode the client is switched before action::Setup and the later senders receive it.
  fw.apiClient->SetReadOnly(fw.qa->dryRun);
  action::Setup(&fw.apiClient->Events, fw.qa->hostID, clock::Real());

  // Logging is redirected before the lock is taken, so the lock's debug line and everything after
  // it go to the configured sink.
  setUpLogOutput(fw);
  fw.apiClient->SetLogger(api_client::ProcessLogger());
  lockProcess(fw);

  // The API address is logged through RedactedURL, so any credentials in it are masked.
  log::Printf("%s version %s on host %d starting (binding %s), sending to %s and %s", fw.agentName, fw.version,
              fw.qa->hostID, fw.opts.binding, ListText(fw.opts.aggrURI.items),
              netbase::RedactedURL(fw.opts.apiURI));

  // dyn-sample-text ends up off here whether it came from the command line or was kept through the
  // API merge.
  if (fw.opts.dynSampleText) {
    fw.opts.dynSampleText = false;
    log::Println("RT signals unsupported; ignoring dyn-sample-text");
  }

  startInterruptTask(fw);
  // The config is reported back only when it was fetched from the API.
  if (fw.opts.fetchConfig) reportConfig(fw);
  if (!fw.opts.profiling.empty()) startProfiling(fw);

  checkin::Setup(fw.agentName, fw.version, build, &fw.apiClient->Agents, clock::Real());
  features::Setup(clock::Real());
  checkin::Send(fw.qa->hostID);
  checkin::SendStartupEvent(fw.apiClient->Events, fw.qa->hostID, fw.agentName, fw.version);

  fw.queryCommentPrefix = QueryCommentPrefix(core::digest::TagDelimiters().NameValue());

  // Every ID that parsed is set in the whitelist; a parse error only logs a warning.
  if (!fw.opts.sampleTextWhitelist.empty()) {
    Whitelist w = ParseSampleTextWhitelist(fw.opts.sampleTextWhitelist);
    for (uint64_t id : w.ids) fw.textWhitelist.Set(id, true);
    if (w.error) log::Warnln("Ignoring sample-text-whitelist due to error:", *w.error);
  }

  // These steps run after check-in, in this order; the strip regexps, the comment pattern and the
  // query filter patterns each end the process when invalid.
  applyBinding(fw);
  core::digest::SetMaxDigestLength(fw.opts.maxDigestLength);
  applyColumnStripping(fw.opts);
  applyQueryCommentPattern(fw);
  applySamplingSettings(fw);
  // The whitelist and blacklist patterns build one filter, and an error from either is fatal.
  auto patterns = queryagent::filter::pattern::New(fw.opts.queryWhitelistPattern, fw.opts.queryBlacklistPattern);
  if (!patterns) log::Fatalln(patterns.error());
  fw.queryPatternFilter = *patterns;

  // Only a non-empty path is expanded, using the host ID and kHostType; an empty path means no
  // file.
  if (!fw.opts.credentialsFile.empty()) {
    fw.opts.credentialsFile = ExpandCredentialsFile(fw.opts.credentialsFile, fw.qa->hostID, kHostType);
  }
  applyHostTags(fw);
}

}  // namespace bw::metricagent
