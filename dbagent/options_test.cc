#include "dbagent/options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"

namespace bw::dbagent {
namespace {

struct InitRun {
  bool ok = false;
  std::vector<std::pair<std::string, int>> fatals;
  std::vector<int> exits;
  std::string out;
};

InitRun configInit(Options& o, std::vector<std::string> args) {
  InitRun r;
  config::Config cfg;
  cfg.SetEnviron({});
  std::ostringstream out;
  InitHooks h;
  h.out = &out;
  h.args = &args;
  h.exit = [&r](int s) { r.exits.push_back(s); };
  h.fatal = [&r](const std::string& m, int s) { r.fatals.emplace_back(m, s); };
  cfg.SetExitFunc([&r](int s) { r.exits.push_back(s); });
  r.ok = ConfigInit(cfg, "build 1.2.3 abc", o, h);
  r.out = out.str();
  return r;
}

TEST(ConfigInit, DefaultsAndHostID) {
  Options o;
  InitRun r = configInit(o, {"-host-id", "12"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(o.hostID, 12u);
  EXPECT_EQ(o.maxSampleSlots, 7500);
  EXPECT_EQ(o.sampleInterval, 360);
  EXPECT_EQ(o.sampleMinFamilyTime, 1.0);
  EXPECT_EQ(o.sampleRateLimit, 120);
  EXPECT_EQ(o.maxSampleLength, 4096);
  EXPECT_EQ(o.maxImportantSampleLength, 16384);
  EXPECT_EQ(o.maxAvgDigestRate, 10);
  EXPECT_TRUE(o.digestMetrics);
  EXPECT_FALSE(o.disableTagging->load());

  Options missing;
  InitRun m = configInit(missing, {});
  EXPECT_FALSE(m.ok);
  EXPECT_EQ(m.fatals, (std::vector<std::pair<std::string, int>>{{"host-id flag required.", 1}}));
}

TEST(ConfigInit, CapacitiesAreCheckedAtStartUp) {
  struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"-max-sample-slots", "1048588"}, ""},
      {{"-max-sample-slots", "1048589"},
       "invalid value \"1048589\" for flag -max-sample-slots: must be at most 1048588 (sketch capacity)"},
      {{"-sample-rate-limit", "2000000"},
       "invalid value \"2000000\" for flag -sample-rate-limit: must be at most 1048588 (sketch capacity)"},
      {{"-max-avg-digest-rate", "9000"},
       "invalid value \"9000\" for flag -max-avg-digest-rate: must be at most 1048588 (sketch capacity)"},
      {{"-max-sample-slots", "-5"}, ""},  // no probability filter, no problem
  };
  for (const auto& c : cases) {
    Options o;
    auto args = c.args;
    args.insert(args.end(), {"-host-id", "1"});
    InitRun r = configInit(o, args);
    if (*c.err) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.fatals, (std::vector<std::pair<std::string, int>>{{c.err, 1}})) << c.args[1];
    } else {
      EXPECT_TRUE(r.ok) << c.args[1];
    }
  }
}

TEST(ConfigInit, InformationalOptions) {
  Options a;
  InitRun build = configInit(a, {"-build-version"});
  EXPECT_EQ(build.out, "build 1.2.3 abc\n");
  EXPECT_EQ(build.exits, std::vector<int>{0});

  Options b;
  InitRun lic = configInit(b, {"-license"});
  EXPECT_EQ(lic.out.rfind("\n", 0), 0u);
  EXPECT_EQ(lic.exits, std::vector<int>{0});

  Options c;
  InitRun all = configInit(c, {"-help-secret"});
  EXPECT_EQ(all.exits, std::vector<int>{0});
  for (const char* text : {"Disable query comment tagging feature", "If enabled, writes to the API are muted",
                           "Logging level (DISABLED, FATAL, ... DEBUG)", "Minimum seconds between samples",
                           "CSV file to log queries as they are first seen. Logging is disabled if this "
                           "parameter is empty.",
                           "Max number of families to simultaneously keep sample data for"}) {
    EXPECT_NE(all.out.find(text), std::string::npos) << text;
  }
}

// The help lists the levels by name; a name is taken in any case, as the
// numbers still are.
TEST(ConfigInit, LogLevelByNameOrNumber) {
  struct {
    std::vector<std::string> args;
    int level;        // when taken
    const char* err;  // else
  } cases[] = {
      {{"-log-level", "DEBUG"}, 6, ""},
      {{"-log-level=debug"}, 6, ""},
      {{"-log-level", "Warn"}, 3, ""},
      {{"-log-level", "disabled"}, 0, ""},
      {{"-log-level", "FATAL"}, 1, ""},
      {{"-log-level", "verbose"}, 5, ""},
      {{"-log-level", "SOURCE"}, 7, ""},
      {{"-log-level", "2"}, 2, ""},
      {{"-log-level", "0x6"}, 6, ""},
      {{}, 4, ""},
      {{"-log-level", "LOUD"}, 0, "invalid value \"LOUD\" for flag -log-level: parse error"},
      {{"-log-level", "DEBUG "}, 0, "invalid value \"DEBUG \" for flag -log-level: parse error"},
      {{"-log-level", "LEVEL(6)"}, 0, "invalid value \"LEVEL(6)\" for flag -log-level: parse error"},
  };
  for (const auto& c : cases) {
    Options o;
    auto args = c.args;
    args.insert(args.end(), {"-host-id", "1"});
    InitRun r = configInit(o, args);
    const std::string what = c.args.empty() ? "(default)" : c.args.back();
    if (*c.err) {
      EXPECT_FALSE(r.ok) << what;
      EXPECT_EQ(r.fatals, (std::vector<std::pair<std::string, int>>{{c.err, 1}})) << what;
    } else {
      EXPECT_TRUE(r.ok) << what;
      EXPECT_EQ(o.logLevel, c.level) << what;
      EXPECT_EQ(o.logLevelValue->String(), std::to_string(c.level)) << what;
    }
  }
  log::SetLevel(log::LogLevel::kInfo);
}

TEST(ConfigInit, HiddenOptionsStayOutOfTheUsage) {
  Options o;
  config::Config cfg;
  RegisterOptions(cfg, o);
  const std::string usage = cfg.UsageText(false);
  for (const char* hidden : {"dry-run", "disable-tagging", "max-cardinality-slots", "license"}) {
    EXPECT_EQ(usage.find(std::string("-") + hidden + " "), std::string::npos) << hidden;
  }
  EXPECT_NE(usage.find("-max-sample-slots"), std::string::npos);
  EXPECT_NE(cfg.UsageText(true).find("-dry-run"), std::string::npos);
}

TEST(ConfigInit, DisableTaggingIsTheSharedSwitch) {
  Options o;
  auto flag = o.disableTagging;
  InitRun r = configInit(o, {"-host-id", "1", "-disable-tagging"});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(o.Metrics().disableTagging, flag);
}

TEST(DigestQueueChecks, MaxQuerySlots) {
  for (auto [value, err] : {std::pair<const char*, const char*>{"20000", ""},
                            {"0", "invalid value \"0\" for flag -max-query-slots: must be at least 1"},
                            {"4294967295",
                             "invalid value \"4294967295\" for flag -max-query-slots: must be at most 4294967294"}}) {
    config::Config cfg;
    cfg.SetEnviron({});
    int64_t slots = 20000;
    cfg.Add(slots, "max-query-slots", "");
    AddDigestQueueChecks(cfg, slots);
    auto st = cfg.Parse({"-max-query-slots", value});
    if (*err) {
      ASSERT_FALSE(st) << value;
      EXPECT_EQ(st.error().Text(), err);
    } else {
      EXPECT_TRUE(st) << value;
    }
  }
}

TEST(SampleLengthRule, Table) {
  struct {
    int64_t plain, important, wantPlain, wantImportant;
  } cases[] = {
      {0, 100, 63488, 63488},  {8000, 5000, 8000, 8000}, {4096, 16384, 4096, 16384},
      {70000, -1, 63488, 63488}, {63488, 63488, 63488, 63488},
  };
  for (const auto& c : cases) {
    Options o;
    o.maxSampleLength = c.plain;
    o.maxImportantSampleLength = c.important;
    ApplySampleLengthRule(o);
    EXPECT_EQ(o.maxSampleLength, c.wantPlain);
    EXPECT_EQ(o.maxImportantSampleLength, c.wantImportant);
  }
}

}  // namespace
}  // namespace bw::dbagent
