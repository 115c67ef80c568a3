/*
 * Checks the framework flags that RegisterFrameworkOptions adds to a config. The first test
 * compares each listed flag's default and help text with the expected strings. It also checks that
 * api-token is sensitive yet still shown in the usage text, and that four flags are left out of
 * that text. The second test parses argument lists against a freshly registered config each time,
 * and expects zero top limits to pass and negative ones to fail with an exact message.
 */
#include "metricagent/options.h"

#include <sstream>

#include <gtest/gtest.h>

namespace bw::metricagent {
namespace {

TEST(FrameworkOptions, DefaultsHelpAndHidden) {
  config::ConfigTemplate t;
  t.Name = "bw-mysql-metrics";
  config::Config cfg(t);
  cfg.Init();
  FrameworkOptions o;
  // Binds every framework flag to fields of o and registers it on cfg, so the table below can read
  // the flags back through cfg.FlagSet.
  RegisterFrameworkOptions(cfg, o);
  struct Case {
    const char* name;
    const char* def;
    const char* help;
  } cases[] = {
      {"aggr-uri", "/var/run/brindlewick/bw-aggregator/ipc.tyx,127.0.0.1:8034",
       "The URI of the Brindlewick bw-aggregator agent"},
      {"binding", "", "The bindings given to bw-mysql-query for this host"},
      {"query-obfuscation", "0", "Obfuscate SQL: 0=raw, 1=digest, 2=checksum"},
      {"fault-duration", "15s", "How long to gather extra data when there is a fault"},
      {"fault-interlude", "2m0s", "How long after a fault before triggering another"},
      {"robust-rate", "1", "Maximum permitted panics per second"},
      {"tag-delimiters", "= ",
       "A 2-character string representing the delimiters between name-value pairs and tags, respectively"},
      {"log-dir", "/var/log/brindlewick/", "Directory where this program will write its log (for --log-type=file)"},
      {"event-resend-period", "1h0m0s", "Duration to wait between resending common events"},
      {"query-comment-pattern", "",
       "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp describing desired "
       "part of comment."},
      {"host-tags", "", "A comma-separated list of tags to be applied to the host."},
      {"api-uri", "https://api.brindlewick.com/api", "The URI of the Brindlewick API"},
  };
  // The flag must exist before its default and help are compared, and ASSERT_NE ends the test at
  // the first missing name, so a null f is never dereferenced.
  for (const Case& c : cases) {
    const config::Flag* f = cfg.FlagSet->Lookup(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->def_value, c.def) << c.name;
    EXPECT_EQ(f->usage, c.help) << c.name;
  }
  // Being sensitive does not hide a flag: the final check finds "-api-token=" in the same usage
  // text.
  EXPECT_TRUE(cfg.IsSensitive("api-token"));
  const std::string usage = cfg.UsageText(false);
  // Each hidden flag is searched for in the "-name=" form the usage text prints, and none of these
  // four may appear.
  for (const char* hidden : {"-robust-rate=", "-skip-certs=", "-security-gateway=", "-pid-dir="}) {
    EXPECT_EQ(usage.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_NE(usage.find("-api-token="), std::string::npos);
}

TEST(FrameworkOptions, NegativeTopLimitsAreRefusedAtStartUp) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"-top-table-limit", "0", "-top-schema-limit", "0"}, ""},
      {{"-top-table-limit", "-1"}, "invalid value \"-1\" for flag -top-table-limit: must be at least 0"},
      {{"-top-schema-limit", "-5"}, "invalid value \"-5\" for flag -top-schema-limit: must be at least 0"},
  };
  for (const Case& c : cases) {
    // A new config for every case, so values parsed in one case cannot carry into the next.
    config::ConfigTemplate t;
    t.Name = "bw-mysql-metrics";
    config::Config cfg(t);
    cfg.Init();
    // An empty environment, so each case is decided by its argument list alone.
    cfg.SetEnviron({});
    FrameworkOptions o;
    RegisterFrameworkOptions(cfg, o);
    Status st = cfg.Parse(c.args);
    // An empty err marks a case expected to parse: zero is accepted for both limits, while -1 and
    // -5 must fail with exactly the listed text.
    if (*c.err) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.err);
    } else {
      EXPECT_TRUE(st) << st.error().Text();
    }
  }
}

}  // namespace
}  // namespace bw::metricagent
