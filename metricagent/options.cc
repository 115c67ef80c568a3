/*
 * Sets the framework's option defaults and registers each framework option on the program's option
 * set, with checks refusing negative robust and top-N limits. The tag-delimiters option is a value
 * type that forwards Set and String to the process-wide delimiter object. Setting the option
 * therefore changes that shared state, and printing it shows the current delimiters. Hiding comes
 * first and marking api-token sensitive comes last.
 */
#include "metricagent/options.h"

#include <chrono>
#include <memory>

#include "api-client/client.h"
#include "dbagent/options.h"
#include "log/format.h"

namespace bw::metricagent {

namespace {

using namespace std::chrono_literals;

// The process-wide tag delimiters as an option value.
class DelimitersValue final : public config::Value {
 public:
  // The option's status is the shared delimiter object's own, so its validation decides whether a
  // value is accepted.
  Status Set(std::string_view text) override { return core::digest::TagDelimiters().Set(text); }
  std::string String() const override { return core::digest::TagDelimiters().String(); }
};

}  // namespace

// Defaults for the members without in-class initializers: 15 s of fault capture, 2 min between
// faults, a 5 s robust timeout, the aggregator's local socket before its TCP address, and an
// hourly event resend.
FrameworkOptions::FrameworkOptions()
    : faultDuration(15s),
      faultInterlude(2min),
      robustTimeout(5s),
      aggrURI({"/var/run/brindlewick/bw-aggregator/ipc.tyx", "127.0.0.1:8034"}),
      apiURI(api_client::kDefaultAPIBaseURL),
      eventResendPeriod(1h) {}

const std::vector<std::string>& FrameworkHiddenOptions() {
  // Built once on first call; the returned reference stays valid for the life of the process.
  static const std::vector<std::string> kHidden = {
      "robust-rate",          "robust-timeout",       "fetch-config",
      "profiling",            "pid-dir",              "override-os-certs",
      "skip-certs",           "sample-batch-size",    "strip-columns-regexp",
      "strip-columns-regexp-insert", "strip-columns-regexp-select", "strip-columns-regexp-update",
      "security-gateway",     "dry-run",
  };
  return kHidden;
}

std::string BindingHelp(const std::string& agentName) {
  std::string sibling = agentName;
  // Only the first "metrics" is replaced, 7 being its length: "bw-mysql-metrics" gives
  // "bw-mysql-query", and a name without it is used unchanged.
  if (auto at = sibling.find("metrics"); at != std::string::npos) sibling.replace(at, 7, "query");
  return "The bindings given to " + sibling + " for this host";
}

void RegisterFrameworkOptions(config::Config& cfg, FrameworkOptions& o) {
  cfg.Hide(FrameworkHiddenOptions());
  cfg.Add(o.credentialsFile, "credentials-file",
          "JSON DB credentials file. If present, agent will use it instead of API. Supported placeholders: %h "
          "host number, %t host type");
  cfg.Add(o.aggrBinProto, "aggr-bin-proto", "Use the binary protocol when sending to bw-aggregator");
  cfg.Add(o.sampleBatchSize, "sample-batch-size", "DEPRECATED");
  cfg.Add(o.faultDuration, "fault-duration", "How long to gather extra data when there is a fault");
  cfg.Add(o.faultInterlude, "fault-interlude", "How long after a fault before triggering another");
  cfg.Add(o.robustRate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(o.robustTimeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  // The restart wrapper refuses negative limits, which would leave every
  // task unstarted.
  cfg.AddCheck("robust-rate", config::AtLeast(o.robustRate, 0.0));
  // Zero passes both checks; only a negative rate or timeout fails.
  cfg.AddCheck("robust-timeout", config::AtLeast(o.robustTimeout, text::Duration(0)));
  cfg.Add(o.aggrURI, "aggr-uri", "The URI of the Brindlewick bw-aggregator agent");
  // The help text reads cfg.Name, so the option set must already carry the agent's name.
  cfg.Add(o.binding, "binding", BindingHelp(cfg.Name));
  cfg.Add(o.proxyURI, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(o.apiURI, "api-uri", "The URI of the Brindlewick API");
  cfg.Add(o.overrideOSCerts, "override-os-certs", "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(o.skipCerts, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that certificate");
  cfg.Add(o.apiToken, "api-token", "The token to use for API communications");
  // The help text is built from the values 0, 1 and 2, giving "0=raw, 1=digest, 2=checksum".
  cfg.Add(o.queryObfuscation, "query-obfuscation", log::Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  // The default of 2048 caps the digested text; the help text gives -1 as no cap.
  cfg.Add(o.maxDigestLength, "max-digest-length", "Max length of query text to be digested (-1=infinite)");
  cfg.Add(o.logDir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(o.logType, "log-type", "Output type for logging (file|syslog|stderr)");
  // A zero max size turns rotation off, and zero backups keeps every old log.
  cfg.Add(o.logMaxSize, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(o.logMaxBackups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(o.profiling, "profiling", "gperftools profiling: <type>/<interval>, e.g. cpu/30s");
  // fetch-config defaults to true, so option values come from the API unless it is turned off.
  cfg.Add(o.fetchConfig, "fetch-config", "Fetch configuration from, and report it to, the API");
  // The option set keeps a pointer to the value for the life of the process.
  static DelimitersValue delimiters;
  cfg.Add(delimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  cfg.Add(o.lockDir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(o.pidDir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(o.runDir, "run-dir", "Base run directory for Brindlewick's agents");
  cfg.Add(o.eventResendPeriod, "event-resend-period", "Duration to wait between resending common events");
  cfg.Add(o.maxQuerySlots, "max-query-slots", "Max number of families to simultaneously track");
  // Query analysis attaches its own digest-queue checks to the max-query-slots value just
  // registered.
  dbagent::AddDigestQueueChecks(cfg, o.maxQuerySlots);
  cfg.Add(o.stripColumnsRegexp, "strip-columns-regexp",
          "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp");
  cfg.Add(o.stripColumnsRegexpInsert, "strip-columns-regexp-insert",
          "When digesting, strip columns from INSERT when query matches regexp");
  cfg.Add(o.stripColumnsRegexpSelect, "strip-columns-regexp-select",
          "When digesting, strip columns from SELECT when query matches regexp");
  cfg.Add(o.stripColumnsRegexpUpdate, "strip-columns-regexp-update",
          "When digesting, strip columns from UPDATE when query matches regexp");
  cfg.Add(o.topTableLimit, "top-table-limit", "Top-N limit for table/collection/column/index size metrics");
  cfg.Add(o.topSchemaLimit, "top-schema-limit", "Top-N limit for database/schema/keyspace size metrics");
  // A negative limit has no meaning for the top-N selection.
  cfg.AddCheck("top-table-limit", config::AtLeast(o.topTableLimit, 0));
  cfg.AddCheck("top-schema-limit", config::AtLeast(o.topSchemaLimit, 0));
  // Read back through Sampling(): disable-sampling makes the policy "disabled" whatever the other
  // sampling settings say.
  cfg.Add(o.disableSampling, "disable-sampling", "Do not send samples of queries to Brindlewick when sent");
  cfg.Add(o.dynSampleText, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  // The whitelist and blacklist are separate patterns; per their help texts, neither changes how
  // the other applies.
  cfg.Add(o.queryWhitelistPattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified defaults to all "
          "queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(o.queryBlacklistPattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not specified defaults to "
          "no queries. Operates independently of query-whitelist-pattern.");
  // disable-sampling-text becomes the policy's textOff, giving "metadata" mode while sampling is
  // on.
  cfg.Add(o.disableSamplingText, "disable-sampling-text", "Disable sending query text with samples");
  cfg.Add(o.securityGateway, "security-gateway", "Security Gateway URI");
  cfg.Add(o.queryCommentPattern, "query-comment-pattern",
          "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp describing "
          "desired part of comment.");
  cfg.Add(o.sampleTextWhitelist, "sample-text-whitelist",
          "A comma-separated list of query IDs to allow sample text for. Only applied if disable-sampling-text "
          "is set.");
  cfg.Add(o.hostTags, "host-tags", "A comma-separated list of tags to be applied to the host.");
  // The token never shows in usage, rejected-value messages or the
  // configuration report (passwords inside the URL options are masked by the
  // report itself).
  cfg.MarkSensitive({"api-token"});
}

}  // namespace bw::metricagent
