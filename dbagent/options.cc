/*
 * Defines the process options, registers them with the config parser, and gives the options that
 * size sketches checks that must pass before use. ConfigInit parses the arguments and handles the
 * print-and-exit flags. It then sets the log level and requires a host ID. Options hands out
 * MetricsSettings and SampleSettings built from its fields. Two value adapters let config write
 * into a shared atomic flag and accept log levels by name.
 */
#include "dbagent/options.h"

#include <cmath>
#include <iostream>

#include "core/stats/sketch/lastseen.h"
#include "log/levels.h"
#include "log/log.h"

namespace bw::dbagent {

namespace {

// Writes go into the shared atomic, so every other holder of the pointer sees a changed flag.
class atomicBoolValue final : public config::Value {
 public:
  explicit atomicBoolValue(std::shared_ptr<std::atomic<bool>> v) : v_(std::move(v)) {}
  Status Set(std::string_view text) override {
    auto b = config::ParseBool(text);
    // On a parse error the stored flag is left as it was and the error is passed on.
    if (!b) return Fail(b.error());
    v_->store(*b);
    return Ok();
  }
  std::string String() const override { return v_->load() ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  std::shared_ptr<std::atomic<bool>> v_;
};

// The help lists the levels by name, so a name (any case) is taken as well
// as the number; the number stays the option's text form.
class levelValue final : public config::Value {
 public:
  // Holds a reference, so the int must outlive this value; Options owns both the int and this
  // value.
  explicit levelValue(int& v) : v_(v) {}
  Status Set(std::string_view text) override {
    // A level name is tried first. Otherwise the text is parsed as an integer into the same int.
    if (auto level = log::LevelByName(text)) {
      v_ = static_cast<int>(*level);
      return Ok();
    }
    return config::IntValue<int>(&v_).Set(text);
  }
  std::string String() const override { return std::to_string(v_); }

 private:
  int& v_;
};

// A capacity a fixed-size sketch can be built with.
Status sketchCapacity(double capacity) {
  // Takes a double so the digest-rate check can pass a value computed from a fraction. Only the
  // upper bound is checked here.
  if (capacity > static_cast<double>(core::stats::sketch::lastseen::kMaxCapacity)) {
    return Fail("must be at most " + std::to_string(core::stats::sketch::lastseen::kMaxCapacity) +
                " (sketch capacity)");
  }
  return Ok();
}

}  // namespace

// The adapters are bound to this object's own disableTagging and logLevel, so parsing through them
// fills these fields.
Options::Options()
    : disableTaggingValue(std::make_unique<atomicBoolValue>(disableTagging)),
      logLevelValue(std::make_unique<levelValue>(logLevel)) {}

// A function-local static: one Options per process, built on the first call.
Options& ProcessOptions() {
  static Options opts;
  return opts;
}

MetricsSettings Options::Metrics() const {
  MetricsSettings s;
  s.hostID = hostID;
  s.disableDBMetrics = disableDBMetrics;
  s.disableUserMetrics = disableUserMetrics;
  s.disableCallerMetrics = disableCallerMetrics;
  s.digestMetrics = digestMetrics;
  s.dryRun = dryRun;
  s.maxAvgDigestRate = maxAvgDigestRate;
  s.maxSampleSlots = maxSampleSlots;
  // Passed to the same object the atomicBoolValue adapter writes, so the settings see later
  // changes to the tagging flag; the other fields are copied as they are now.
  s.disableTagging = disableTagging;
  return s;
}

SampleSettings Options::Sampling() const {
  SampleSettings s;
  s.hostID = hostID;
  s.dryRun = dryRun;
  s.maxSampleLength = maxSampleLength;
  s.maxImportantSampleLength = maxImportantSampleLength;
  s.sampleMinFamilyTime = sampleMinFamilyTime;
  s.sampleInterval = sampleInterval;
  s.maxSampleSlots = maxSampleSlots;
  s.sampleRateLimit = sampleRateLimit;
  return s;
}

void RegisterOptions(config::Config& cfg, Options& o) {
  // help-secret prints usage with UsageText(true), which is how these listed options can still be
  // shown.
  cfg.Hide({"build-version", "license", "help-secret", "disable-tagging", "disable-db-metrics",
            "disable-user-metrics", "disable-caller-metrics", "enable-cardinality-metrics",
            "max-cardinality-slots", "dry-run"});
  cfg.Add(o.buildVersion, "build-version", "Print the packages and versions in this build");
  cfg.Add(o.license, "license", "Print the usage terms of this program");
  cfg.Add(o.helpSecret, "help-secret", "Print all configuration options");
  cfg.Add(*o.logLevelValue, "log-level",
          log::Sprintf("Logging level (%s, %s, ... %s)", log::ToString(log::LogLevel::kDisabled),
                       log::ToString(log::LogLevel::kFatal), log::ToString(log::LogLevel::kDebug)));
  cfg.Add(*o.disableTaggingValue, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(o.disableDBMetrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(o.disableUserMetrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(o.disableCallerMetrics, "disable-caller-metrics", "Disable per-host metrics for queries");
  cfg.Add(o.hostID, "host-id", "Perform work related to this host ID");
  cfg.Add(o.digestMetrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Add(o.maxSampleSlots, "max-sample-slots", "Max number of families to simultaneously keep sample data for");
  cfg.Add(o.dryRun, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(o.maxAvgDigestRate, "max-avg-digest-rate", "Maximum number of digests to send on average");
  cfg.Add(o.enableCardinalityMetrics, "enable-cardinality-metrics", "DEPRECATED");
  cfg.Add(o.maxCardinalitySlots, "max-cardinality-slots", "DEPRECATED");
  cfg.Add(o.sampleInterval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
  cfg.Add(o.sampleMinFamilyTime, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling");
  cfg.Add(o.sampleRateLimit, "sample-rate-limit", kSampleRateLimitHelp);
  cfg.Add(o.maxSampleLength, "max-sample-length", "Max length [truncation] for queries to be sampled");
  cfg.Add(o.maxImportantSampleLength, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  cfg.Add(o.queryLog, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");

  // The sample filters and the tag-rate detector size fixed sketches from
  // these; a value the prime table cannot serve is refused here rather than
  // met as a failed (or wrapped) sketch later.
  cfg.AddCheck("max-sample-slots", [&o] { return sketchCapacity(static_cast<double>(o.maxSampleSlots)); });
  cfg.AddCheck("sample-rate-limit", [&o] { return sketchCapacity(static_cast<double>(o.sampleRateLimit)); });
  cfg.AddCheck("max-avg-digest-rate", [&o]() -> Status {
    if (std::isnan(o.maxAvgDigestRate)) return Fail("must be a number");
    // NaN is refused first, because it would fail the > comparison in sketchCapacity and pass.
    // Otherwise the capacity is 2·rate·60 truncated, so a rate of 1.5 asks for 180.
    return sketchCapacity(std::trunc(2 * o.maxAvgDigestRate * 60));
  });
}

void AddDigestQueueChecks(config::Config& cfg, const int64_t& maxQuerySlots) {
  // Two checks on the same option. The value is read by reference, so the checks see the parsed
  // value rather than the one at registration.
  cfg.AddCheck("max-query-slots", config::AtLeast(maxQuerySlots, int64_t{1}));
  cfg.AddCheck("max-query-slots", config::AtMost(maxQuerySlots, int64_t{0xFFFFFFFE}));
}

// Returns true only when the program should go on. It returns false when parsing stops, after any
// print-and-exit flag (in case an exit hook returns), or after a fatal missing host ID. Only the
// first set flag, in the order help-secret, license, build-version, prints anything.
bool ConfigInit(config::Config& cfg, std::string_view build, Options& opts, const InitHooks& hooks) {
  RegisterOptions(cfg, opts);
  // A null hook falls back to the default fatal handler.
  const config::FatalFunc fatal = hooks.fatal ? hooks.fatal : config::FatalFunc(config::DefaultFatal);
  const bool parsed = hooks.args ? config::ParseOrExit(cfg, *hooks.args, fatal) : config::ParseOrExit(cfg, fatal);
  if (!parsed) return false;
  std::ostream& out = hooks.out ? *hooks.out : std::cout;
  auto exitWith = [&](int status) {
    // Flushes first, so the printed text is not lost when the process exits.
    out.flush();
    if (hooks.exit) {
      hooks.exit(status);
    } else {
      log::Exit(status);
    }
  };
  if (opts.helpSecret) {
    out << cfg.UsageText(true);
    exitWith(0);
    return false;
  }
  if (opts.license) {
    out << LicenseText();
    exitWith(0);
    return false;
  }
  if (opts.buildVersion) {
    out << build << "\n";
    exitWith(0);
    return false;
  }
  // Set after the print flags, so printing help, license or build does not depend on the level.
  log::SetLevel(opts.logLevel);
  // Checked last, so the print flags work without a host ID. A host ID of 0 is reported through
  // fatal with status 1.
  if (opts.hostID == 0) {
    fatal(std::string(kHostIDRequired), 1);
    return false;
  }
  return true;
}

// Each length that is not positive, or is above kMaxSampleLength, becomes kMaxSampleLength. The
// important length is then raised to at least the normal length. For example, a normal length of 0
// becomes the maximum, and an important length of 100 is then raised to that maximum as well.
void ApplySampleLengthRule(Options& o) {
  auto fix = [](int64_t& v) {
    if (v <= 0 || v > kMaxSampleLength) v = kMaxSampleLength;
  };
  fix(o.maxSampleLength);
  fix(o.maxImportantSampleLength);
  if (o.maxImportantSampleLength < o.maxSampleLength) o.maxImportantSampleLength = o.maxSampleLength;
}

// Returns a view of a string literal, which lives for the whole program, so the view never
// dangles.
std::string_view LicenseText() {
  return "\n"
         "bw-mysql-metrics\n"
         "Copyright Brindlewick. All rights reserved.\n"
         "\n"
         "Terms of use: this program may be run only to monitor database servers under an active\n"
         "Brindlewick subscription, as set out in the subscription agreement. It may not be\n"
         "redistributed, modified or reverse engineered except where the law allows it.\n"
         "\n"
         "Open-source notices: this program uses MariaDB Connector/C (LGPL-2.1), libcurl (curl\n"
         "licence), OpenSSL (Apache-2.0), nlohmann-json (MIT), RE2 (BSD-3-Clause), zlib (zlib\n"
         "licence), pugixml (MIT), tl::expected (CC0-1.0) and gperftools (BSD-3-Clause).\n";
}

}  // namespace bw::dbagent
