/*
 * Tests how Config combines option values from the command line, the environment, JSON
 * configuration files, a parameter store and later API calls, and how it prints usage, applies
 * bundles, runs checks and exits through ParseOrExit. Each Config is built the same way: Init
 * first, then Add, Hide and MarkSensitive, then an empty environment, a captured output stream and
 * a recording exit function, so that nothing reaches the real process. A fake store shares its
 * StoreState with the test through a shared_ptr, which lets each case load pages before Parse and
 * inspect the recorded calls afterwards. Table-driven cases build a fresh TempDir and Config for
 * every row, so no case sees another's files or state.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/config_internal.h"

namespace bw::config {
namespace {

using namespace std::chrono_literals;

// Creates a unique scratch directory and deletes it with everything in it on destruction, so each
// loop iteration starts with an empty directory.
class TempDir {
 public:
  TempDir() {
    // mkdtemp needs the template to end in six X characters, and it rewrites them in place through
    // the writable buffer from data().
    std::string tmpl = (std::filesystem::temp_directory_path() / "config_test.XXXXXX").string();
    // mkdtemp returns a pointer into tmpl, which is copied into path_ before tmpl goes out of
    // scope.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Truncates or creates the file and returns its full path; the temporary ofstream is closed at
  // the end of the statement, so the content is on disk before any Parse reads it.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
  // Builds a path without creating anything, which is how cases get a file name that does not
  // exist.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A parameter store that serves pages per path; the continuation token is
// the next page's index.
struct StoreState {
  // Keyed by the exact requested path, trailing slash included; each inner vector is one page of
  // results.
  std::map<std::string, std::vector<std::vector<Parameter>>> pages;
  // Every request in arrival order, failed ones included, so tests can assert the exact paging
  // sequence.
  std::vector<GetParametersByPathInput> calls;
  std::string fail_path;  // a call for this path fails
  bool endless = false;   // always hands back a continuation token
};

class FakeStore final : public ParameterStoreClient {
 public:
  explicit FakeStore(std::shared_ptr<StoreState> s) : s_(std::move(s)) {}
  // Records the request first, then fails, loops or serves a page. With three pages the token goes
  // absent→"1"→"2"→absent: page 0 hands back "1", page 1 hands back "2", and page 2 hands back no
  // token, which ends the paging.
  Result<GetParametersByPathOutput> GetParametersByPath(const GetParametersByPathInput& in) override {
    s_->calls.push_back(in);
    if (in.path == s_->fail_path) return Fail("AccessDeniedException: not authorized");
    GetParametersByPathOutput out;
    if (s_->endless) {
      out.next_token = "again";
      return out;
    }
    // operator[] inserts an empty page list for an unknown path, so such a request yields no
    // parameters and no token.
    const auto& pages = s_->pages[in.path];
    size_t page = in.next_token ? std::stoul(*in.next_token) : 0;
    if (page < pages.size()) out.parameters = pages[page];
    if (page + 1 < pages.size()) out.next_token = std::to_string(page + 1);
    return out;
  }

 private:
  std::shared_ptr<StoreState> s_;
};

// An option set shaped like the agent's, with the platform replaced.
struct Agent {
  // The template's fifth field, "BW", is the prefix that environment names such as BW_HOST_ID use;
  // the third is the synopsis printed after "is" in the help text.
  Config cfg{ConfigTemplate{"bw-mysql-metrics", "1.7.919", "", "", "BW", ""}};
  uint64_t host_id = 0;
  int64_t log_level = 4;
  bool dry_run = false;
  std::string api_token;
  text::Duration fault_duration = 15s;
  double sample_interval = 360;
  int max_db_conns = 10;
  // The two defaults show as one comma-joined text, as the CurrentConfig expectations below show.
  StringSlice aggr_uri{"/var/run/brindlewick/bw-aggregator/ipc.tyx", "127.0.0.1:8034"};
  // Only "disabled", "local" and "aws" are accepted; a configuration file giving "nfs" fails with
  // "value not allowed".
  StringChoose slow_log_source = NewStringChoose("disabled", {"local", "aws"});

  // Receives version, help and help-json output through SetOutput, so tests can compare it byte
  // for byte.
  std::ostringstream out;
  // Informational options call the exit function instead of ending the test process; each status
  // is appended here.
  std::vector<int> exits;
  std::shared_ptr<StoreState> store = std::make_shared<StoreState>();

  // Hide is called before slow-log-source is added, yet the option still stays out of help-json,
  // as a test below expects; MarkSensitive makes api-token show as "<sensitive>".
  explicit Agent(const std::string& config_file = "") {
    cfg.ConfigFile = config_file;
    cfg.Init();
    cfg.Hide({"slow-log-source"});
    cfg.Add(host_id, "host-id", "Perform work related to this host ID");
    cfg.Add(log_level, "log-level", "Logging level");
    cfg.Add(dry_run, "dry-run", "If enabled, writes to the API are muted");
    cfg.Add(api_token, "api-token", "The token to use for API communications");
    cfg.Add(fault_duration, "fault-duration", "How long to gather extra data when there is a fault");
    cfg.Add(sample_interval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
    cfg.Add(max_db_conns, "max-db-conns", "Maximum number of concurrent DB connections");
    cfg.Add(aggr_uri, "aggr-uri", "The URI of the Brindlewick bw-aggregator agent");
    cfg.Add(slow_log_source, "slow-log-source", "Off-host mode, using Slow Log.");
    cfg.MarkSensitive({"api-token"});
    // An empty environment keeps the real process environment out of the results; cases replace it
    // with their own list before Parse.
    cfg.SetEnviron({});
    cfg.SetOutput(out);
    cfg.SetExitFunc([this](int status) { exits.push_back(status); });
  }
  // Without this factory, any parameter store prefix makes Parse fail with "Failed to create ssm
  // client"; the lambda captures a copy of the shared_ptr, so every client it makes shares this
  // Agent's StoreState.
  void UseStore() {
    cfg.SetParameterStoreFactory([s = store] { return std::make_unique<FakeStore>(s); });
  }
  // Value and Source read one option's recorded text and source label from a fresh CurrentConfig
  // snapshot.
  std::string Value(const std::string& name) { return cfg.CurrentConfig()[name].Value; }
  std::string Source(const std::string& name) { return cfg.CurrentConfig()[name].Source; }
};

// Precedence is args, then environ, then cfgfile, then awsps. A value that fails to parse counts
// as unset, so the next source is tried; when none succeeds the default "0" stays with an empty
// source.
TEST(Sources, FirstSourceThatSetsAnOptionWins) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* file;  // JSON of the one configuration file, or null
    std::vector<Parameter> params;
    const char* want_value;
    const char* want_source;
  } cases[] = {
      {"nothing", {}, {}, nullptr, {}, "0", ""},
      {"args over environ", {"-host-id", "5"}, {"BW_HOST_ID=6"}, nullptr, {}, "5", "args"},
      {"environ over file", {}, {"BW_HOST_ID=6"}, R"({"host-id": "7"})", {}, "6", "environ"},
      {"file over store", {}, {}, R"({"host-id": "7"})", {{"/bw/host-id", "8"}}, "7", "cfgfile"},
      {"store alone", {}, {}, R"({})", {{"/bw/host-id", "8"}}, "8", "awsps"},
      {"rejected environ falls through", {}, {"BW_HOST_ID=x"}, R"({"host-id": "7"})", {}, "7", "cfgfile"},
      {"rejected parameter skipped", {}, {}, nullptr, {{"/bw/host-id", "-1"}}, "0", ""},
      {"file number as float text", {}, {}, R"({"host-id": 123})", {}, "123", "cfgfile"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // An empty path means no configuration file at all.
    Agent a(c.file ? dir.Write("a.json", c.file) : "");
    a.cfg.SetEnviron(c.env);
    a.UseStore();
    // The prefix "/bw" is requested as "/bw/", so the page is stored under that key, and
    // "/bw/host-id" maps to host-id.
    a.cfg.ParameterStorePrefix = "/bw";
    a.store->pages["/bw/"] = {c.params};
    auto st = a.cfg.Parse(c.args);
    ASSERT_TRUE(st) << c.what << ": " << st.error().Text();
    EXPECT_EQ(a.Value("host-id"), c.want_value) << c.what;
    EXPECT_EQ(a.Source("host-id"), c.want_source) << c.what;
  }
}

// Parse with no arguments reads the command line recorded by SetCommandLine, skips argv[0], stops
// at the bare word "rest", and labels values "cmdline" rather than "args".
TEST(Sources, ProcessCommandLineIsRecordedAsCmdline) {
  const char* argv[] = {"bw-mysql-metrics", "-host-id", "5", "-api-token=", "rest"};
  SetCommandLine(5, argv);
  Agent a;
  a.cfg.SetEnviron({"BW_HOST_ID=6", "BW_LOG_LEVEL=6"});
  ASSERT_TRUE(a.cfg.Parse());
  // Cleared right after Parse so the recorded command line cannot reach later tests.
  SetCommandLine(0, nullptr);
  EXPECT_EQ(a.host_id, 5u);
  EXPECT_EQ(a.Source("host-id"), "cmdline");
  // Set to the empty text on purpose: no longer the default.
  EXPECT_EQ(a.Source("api-token"), "cmdline");
  EXPECT_EQ(a.Source("log-level"), "environ");
}

// API values fill only options without a source: host-id (args) and log-level (environ) keep their
// values, dry-run takes "true", a value that does not parse leaves the default, and an unknown
// name is ignored without adding an entry.
TEST(Sources, ApiValuesFillOnlyUnsetOptions) {
  Agent a;
  a.cfg.SetEnviron({"BW_LOG_LEVEL=6"});
  ASSERT_TRUE(a.cfg.Parse({"-host-id", "5"}));
  a.cfg.SetMultipleWithSource("api", {{"host-id", "9"},
                                      {"log-level", "2"},
                                      {"dry-run", "true"},
                                      {"fault-duration", "soon"},
                                      {"no-such-option", "1"}});
  CurrentOptions got = a.cfg.CurrentConfig();
  EXPECT_EQ(got["host-id"], (CurrentOption{"5", "args", false}));
  EXPECT_EQ(got["log-level"], (CurrentOption{"6", "environ", false}));
  EXPECT_EQ(got["dry-run"], (CurrentOption{"true", "api", false}));
  EXPECT_EQ(got["fault-duration"], (CurrentOption{"15s", "", false}));  // rejected: kept
  EXPECT_EQ(got.count("no-such-option"), 0u);
}

// "x" is not an integer, "5" lacks a duration unit and "," is refused for the slice; each keeps
// its default, and the source stays empty.
TEST(Sources, RejectedEnvironmentValueKeepsThePreviousValue) {
  Agent a;
  a.cfg.SetEnviron({"BW_LOG_LEVEL=x", "BW_FAULT_DURATION=5", "BW_AGGR_URI=,"});
  ASSERT_TRUE(a.cfg.Parse({}));
  EXPECT_EQ(a.log_level, 4);
  EXPECT_EQ(a.fault_duration, 15s);
  EXPECT_EQ(a.aggr_uri.String(), "/var/run/brindlewick/bw-aggregator/ipc.tyx,127.0.0.1:8034");
  EXPECT_EQ(a.Source("log-level"), "");
}

TEST(CurrentConfig, EveryOptionWithSourceAndMaskedSecrets) {
  Agent a;
  a.cfg.SetEnviron({"BW_API_TOKEN=s3cret"});
  ASSERT_TRUE(a.cfg.Parse({"-slow-log-source", "aws"}));
  EXPECT_EQ(a.api_token, "s3cret");
  // The third field marks a sensitive option; its value is masked in the snapshot even though the
  // variable holds the real token. Built-in and hidden options, such as h and slow-log-source, are
  // listed too.
  CurrentOptions want = {
      {"aggr-uri", {"/var/run/brindlewick/bw-aggregator/ipc.tyx,127.0.0.1:8034", "", false}},
      {"api-token", {"<sensitive>", "environ", true}},
      {"config-file", {"", "", false}},
      {"dry-run", {"false", "", false}},
      {"fault-duration", {"15s", "", false}},
      {"h", {"false", "", false}},
      {"help", {"false", "", false}},
      {"help-json", {"false", "", false}},
      {"host-id", {"0", "", false}},
      {"log-level", {"4", "", false}},
      {"max-db-conns", {"10", "", false}},
      {"parameter-store-prefix", {"", "", false}},
      {"sample-interval", {"360", "", false}},
      {"slow-log-source", {"aws", "args", false}},
      {"version", {"false", "", false}},
  };
  EXPECT_EQ(a.cfg.CurrentConfig(), want);
  // Printing the usage does not lose the recorded sources.
  a.cfg.UsageText(true);
  a.cfg.MarshalJSON();
  EXPECT_EQ(a.cfg.CurrentConfig(), want);
}

// Only names that start with "BW_" in that exact case are kept ("bw_dry_run" and "BWX_A" are
// dropped); the rest is lower-cased with "_" turned into "-". Entries without "=" are dropped, the
// value is split at the first "=", a later duplicate replaces an earlier one, and "BW_" alone
// yields the empty name.
TEST(Environment, Normalize) {
  Config c(ConfigTemplate{"x", "1", "", "", "BW", ""});
  auto got = c.Normalize({"BW_HOST_ID=1", "BW_Log_Level=6", "bw_dry_run=true", "BW_NO_VALUE", "BWX_A=1",
                          "BW_API_TOKEN=a=b", "BW_HOST_ID=2", "PATH=/bin", "BW_=empty"});
  std::map<std::string, std::string> want = {
      {"host-id", "2"}, {"log-level", "6"}, {"api-token", "a=b"}, {"", "empty"}};
  EXPECT_EQ(got, want);
}

// The prefix is validated during Parse, so it fails before any option is read.
TEST(Environment, PrefixWithEqualsSignFails) {
  Agent a;
  a.cfg.EnvPrefix = "B=W";
  auto st = a.cfg.Parse({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid character in environment prefix: '='");
}

// ConfigFile holds a comma-separated list. A missing default file or a directory is skipped, but a
// file named on the command line, in the environment or by an earlier file must exist. Across
// files the first value for an option wins and later values for it are not even parsed, yet a bad
// file value fails even when the command line sets that option. A JSON number becomes text such as
// "1e+06", which integer and duration options refuse.
TEST(ConfigFiles, Behaviour) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // "name=content", or "name" for a missing file, "@dir" for a directory
    std::vector<std::string> args;   // "$0" stands for the first file's path
    std::vector<std::string> env;
    const char* err;  // substring of the error; "" for success
    const char* option;
    const char* want;
  } cases[] = {
      {"missing default file skipped", {"missing", "b.json={\"host-id\": \"3\"}"}, {}, {}, "", "host-id", "3"},
      {"missing file given on the command line", {"missing"}, {"-config-file", "$0"}, {}, "No such file or directory",
       "host-id", "0"},
      {"missing file given in the environment", {"missing"}, {}, {"BW_CONFIG_FILE=$0"}, "No such file or directory",
       "host-id", "0"},
      {"directory skipped", {"@dir"}, {}, {}, "", "host-id", "0"},
      {"first file wins, second never applied",
       {"a.json={\"host-id\": \"3\"}", "b.json={\"host-id\": \"oops\", \"log-level\": \"6\"}"},
       {},
       {},
       "",
       "log-level",
       "6"},
      {"bad file value fails even when the command line sets it",
       {"a.json={\"host-id\": \"oops\"}"},
       {"-host-id", "5"},
       {},
       "parse error",
       "host-id",
       "5"},
      {"empty file", {"a.json="}, {}, {}, "a.json: parse error at line 1, column 1", "host-id", "0"},
      {"array", {"a.json=[1]"}, {}, {}, "a.json: configuration is not a JSON object", "host-id", "0"},
      {"one million is a float to an integer", {"a.json={\"log-level\": 1000000}"}, {}, {}, "parse error",
       "log-level", "4"},
      {"one million as a string", {"a.json={\"log-level\": \"1000000\"}"}, {}, {}, "", "log-level", "1000000"},
      {"duration number lacks a unit", {"a.json={\"fault-duration\": 5}"}, {}, {}, "parse error",
       "fault-duration", "15s"},
      {"duration string", {"a.json={\"fault-duration\": \"5s\"}"}, {}, {}, "", "fault-duration", "5s"},
      {"float number", {"a.json={\"sample-interval\": 0.5}"}, {}, {}, "", "sample-interval", "0.5"},
      {"JSON bool", {"a.json={\"dry-run\": true}"}, {}, {}, "", "dry-run", "true"},
      {"unknown keys skipped", {"a.json={\"other-agent-option\": 1, \"dry-run\": \"1\"}"}, {}, {}, "", "dry-run",
       "true"},
      {"array value as its JSON text", {"a.json={\"api-token\": [\"a\", 1, null]}"}, {}, {}, "", "api-token",
       "<sensitive>"},
      {"choice outside its set", {"a.json={\"slow-log-source\": \"nfs\"}"}, {}, {}, "value not allowed",
       "slow-log-source", "disabled"},
      {"an earlier file that sets config-file makes missing files fatal",
       {"a.json={\"config-file\": \"x\"}", "missing"},
       {},
       {},
       "No such file or directory",
       "host-id",
       "0"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string list;
    std::vector<std::string> paths;
    for (const auto& f : c.files) {
      std::string p;
      // "@dir" makes a real directory under the file's position in the list.
      if (f == "@dir") {
        p = dir.Path("d");
        ::mkdir(p.c_str(), 0700);
      } else if (size_t eq = f.find('='); eq != std::string::npos) {
        p = dir.Write(f.substr(0, eq), f.substr(eq + 1));
      } else {
        p = dir.Path(f);
      }
      paths.push_back(p);
      // Paths are joined the same way ConfigFile expects them, comma-separated in order.
      list += (list.empty() ? "" : ",") + p;
    }
    // Replaces the first "$0" in each string with the first file's path; later occurrences in the
    // same string are left as they are.
    auto subst = [&](std::vector<std::string> v) {
      for (auto& s : v) {
        if (size_t at = s.find("$0"); at != std::string::npos) s.replace(at, 2, paths[0]);
      }
      return v;
    };
    Agent a(list);
    a.cfg.SetEnviron(subst(c.env));
    auto st = a.cfg.Parse(subst(c.args));
    // A non-empty err means the case must fail with that text somewhere in the message.
    if (*c.err) {
      ASSERT_FALSE(st) << c.what;
      EXPECT_NE(st.error().Text().find(c.err), std::string::npos) << c.what << ": " << st.error().Text();
    } else {
      ASSERT_TRUE(st) << c.what << ": " << st.error().Text();
      EXPECT_EQ(a.Value(c.option), c.want) << c.what;
    }
    if (!*c.err) continue;
    // Errors are returned from Parse; none of them may reach the exit function.
    EXPECT_TRUE(a.exits.empty()) << c.what;
  }
}

// host-id accepts the hex text "0x10" as 16, and an array value is stored as its compact JSON
// text. Each of the two files supplies different options, and both are labelled cfgfile.
TEST(ConfigFiles, ValueTextsAndSources) {
  TempDir dir;
  Agent a(dir.Write("a.json", R"({"api-token": ["a", 1, null], "log-level": "6"})") + "," +
          dir.Write("b.json", R"({"host-id": "0x10"})"));
  ASSERT_TRUE(a.cfg.Parse({}));
  EXPECT_EQ(a.api_token, R"(["a",1,null])");
  EXPECT_EQ(a.Source("log-level"), "cfgfile");
  EXPECT_EQ(a.host_id, 16u);
  EXPECT_EQ(a.Source("host-id"), "cfgfile");
}

// The unterminated string holds a secret; the error must name the file and say "parse error"
// without echoing any of the input.
TEST(ConfigFiles, JsonErrorsDoNotQuoteTheInput) {
  TempDir dir;
  Agent a(dir.Write("a.json", R"({"api-token": "s3cret)"));
  auto st = a.cfg.Parse({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().find("s3cret"), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("a.json: parse error"), std::string::npos) << st.error().Text();
}

// 200000 nested arrays must be refused with the depth error. The token stays empty, so nothing
// from the rejected file is applied.
TEST(ConfigFiles, DeeplyNestedValueFailsInsteadOfCrashing) {
  TempDir dir;
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  Agent a(dir.Write("a.json", R"({"api-token": )" + deep + "}"));
  auto st = a.cfg.Parse({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), dir.Path("a.json") + ": JSON nested more than 100 levels deep");
  EXPECT_EQ(a.api_token, "");

  // 100 levels, the object itself counted, are still read.
  const std::string deepest = std::string(99, '[') + std::string(99, ']');
  Agent b(dir.Write("b.json", R"({"api-token": )" + deepest + "}"));
  auto ok = b.cfg.Parse({});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(b.api_token, deepest);
}

// Strings lose their quotes, numbers print in the short form that gives "1e+06" and "1e-05", null
// prints as "null", and objects print as compact JSON.
TEST(ConfigFiles, JsonValueText) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("text")", "text"},    {"true", "true"},        {"false", "false"}, {"5", "5"},
      {"1000000", "1e+06"},     {"-0.25", "-0.25"},      {"0.00001", "1e-05"}, {"null", "null"},
      {R"({"a":[1]})", R"({"a":[1]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonValueText(nlohmann::json::parse(c.json)), c.want) << c.json;
}

// "/a,/b/," gives the paths "/a/", "/b/" and "/": a missing trailing slash is added, and the empty
// item becomes "/". Pages and prefixes are read in order, and the first value for an option wins,
// so host-id is 5 rather than 7 or 9.
TEST(ParameterStore, PathsPagesAndFirstValueWins) {
  Agent a;
  a.UseStore();
  a.cfg.SetEnviron({"BW_PARAMETER_STORE_PREFIX=/a,/b/,"});
  a.store->pages["/a/"] = {{{"/a/host-id", "5"}}, {{"/a/log-level", "6"}}, {{"/a/host-id", "7"}}};
  a.store->pages["/b/"] = {{{"/b/host-id", "9"}, {"/b/dry-run", "true"}}};
  a.store->pages["/"] = {{{"/sample-interval", "2"}}};
  ASSERT_TRUE(a.cfg.Parse({}));
  EXPECT_EQ(a.host_id, 5u);
  EXPECT_EQ(a.log_level, 6);
  EXPECT_TRUE(a.dry_run);
  EXPECT_EQ(a.sample_interval, 2);
  EXPECT_EQ(a.Source("host-id"), "awsps");
  std::vector<std::string> calls;
  for (const auto& in : a.store->calls) {
    ASSERT_TRUE(in.with_decryption);
    ASSERT_FALSE(in.recursive);
    // value_or("-") marks the first request of each path, which carries no token.
    calls.push_back(in.path + "@" + in.next_token.value_or("-"));
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"/a/@-", "/a/@1", "/a/@2", "/b/@-", "/@-"}));
}

// The error for "/b/" discards the host-id already read from "/a/", and -help is never acted on
// because the store is read first.
TEST(ParameterStore, FailedCallFailsParseAndDropsValues) {
  Agent a;
  a.UseStore();
  a.cfg.ParameterStorePrefix = "/a,/b";
  a.store->pages["/a/"] = {{{"/a/host-id", "5"}}};
  a.store->fail_path = "/b/";
  auto st = a.cfg.Parse({"-help"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "parameter store /b/: AccessDeniedException: not authorized");
  EXPECT_EQ(a.host_id, 0u);
  EXPECT_EQ(a.out.str(), "");  // help comes only after the store was read
  EXPECT_TRUE(a.exits.empty());
}

// The fake always returns a token, so Parse must stop at the page limit and report it rather than
// loop.
TEST(ParameterStore, EndlessPagingIsBounded) {
  Agent a;
  a.UseStore();
  a.cfg.ParameterStorePrefix = "/a";
  a.store->endless = true;
  auto st = a.cfg.Parse({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "parameter store: more than 10000 pages under /a/");
}

TEST(ParameterStore, NoClientMeansStartUpFails) {
  Agent a;  // no factory: the cloud client is not linked in
  a.cfg.SetEnviron({"BW_PARAMETER_STORE_PREFIX=/bw"});
  auto st = a.cfg.Parse({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Failed to create ssm client");
}

// Version, help and help-json work from any source, including a configuration file. Parse then
// returns an error that Is(kExited) and calls the exit function once with status 0. The empty
// synopsis leaves "is " followed by a blank line.
TEST(Informational, PrintAndExitWithStatusZero) {
  const std::string help_json_start =
      R"({"name":"bw-mysql-metrics","version":"1.7.919","options":[{"name":"aggr-uri","description":)";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* file;
    const char* want_prefix;
  } cases[] = {
      {"version", {"-version"}, {}, nullptr, "bw-mysql-metrics version 1.7.919\n"},
      {"version from the environment", {}, {"BW_VERSION=true"}, nullptr, "bw-mysql-metrics version 1.7.919\n"},
      {"version from a file", {}, {}, R"({"version": true})", "bw-mysql-metrics version 1.7.919\n"},
      {"help", {"--help"}, {}, nullptr, "bw-mysql-metrics is \n\n  -aggr-uri="},
      {"h", {"-h"}, {}, nullptr, "bw-mysql-metrics is \n\n  -aggr-uri="},
      {"help-json", {"-help-json"}, {}, nullptr, help_json_start.c_str()},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Agent a(c.file ? dir.Write("a.json", c.file) : "");
    a.cfg.SetEnviron(c.env);
    auto st = a.cfg.Parse(c.args);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().Is(kExited)) << c.what << ": " << st.error().Text();
    EXPECT_EQ(a.exits, std::vector<int>{0}) << c.what;
    // rfind with position 0 checks that the output starts with the prefix.
    EXPECT_EQ(a.out.str().rfind(c.want_prefix, 0), 0u) << c.what << ":\n" << a.out.str();
  }
}

// help-json is a single line ending in one newline; it has no scope field and leaves out hidden
// options, including the "h" alias.
TEST(Informational, HelpJsonIsOneLineWithoutScopeOrHiddenOptions) {
  Agent a;
  ASSERT_FALSE(a.cfg.Parse({"-help-json"}));
  std::string got = a.out.str();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.find('\n'), got.size() - 1);
  EXPECT_EQ(got.find("\"scope\""), std::string::npos);
  EXPECT_EQ(got.find("slow-log-source"), std::string::npos);
  EXPECT_EQ(got.find("\"name\":\"h\""), std::string::npos);
}

// A configuration file that does not parse fails Parse before -version is acted on, so nothing is
// printed and no exit is requested.
TEST(Informational, MalformedFileFailsEvenVersion) {
  TempDir dir;
  Agent a(dir.Write("a.json", "{"));
  auto st = a.cfg.Parse({"-version"});
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(kExited));
  EXPECT_TRUE(a.exits.empty());
  EXPECT_EQ(a.out.str(), "");
}

// A small set whose whole usage is known byte for byte.
struct Demo {
  // No configuration file is named, and environment names use the "DEMO" prefix.
  Config cfg{ConfigTemplate{"demo", "2.0", "a small demo", "", "DEMO", ""}};
  std::string token;
  StringSlice aggr{"/var/run/brindlewick/bw-aggregator/ipc.tyx", "127.0.0.1:8034"};
  int64_t n = 5;
  // Holds a double quote so the usage shows how values are escaped.
  std::string q = "a\"b";
  // A non-empty default of a sensitive option is masked in the defaults table too.
  std::string password = "builtin";
  bool knob = false;
  std::ostringstream out;
  Demo() {
    cfg.Init();
    cfg.Add(token, "api-token", "The token to use for API communications");
    cfg.Add(aggr, "aggr-uri", "aggregator addresses");
    cfg.Add(n, "n", "a number");
    cfg.Add(q, "q", "quoted");
    cfg.Add(password, "pass", "a password");
    cfg.Add(knob, "knob", "hidden knob");
    cfg.Hide({"knob"});
    cfg.MarkSensitive({"api-token", "pass"});
    cfg.SetEnviron({});
    cfg.SetOutput(out);
  }
};

// The first table lists the defaults of visible options in name order (-n shows 5 although 7 was
// given), and the second lists current values. Both tables start their second column at character
// 31, and a first column that reaches it pushes the description to its own line, as -aggr-uri
// shows. Sensitive current values are masked, while the empty default of api-token prints as "".
// The hidden h and knob are left out.
TEST(Usage, TextLayout) {
  Demo d;
  ASSERT_TRUE(d.cfg.Parse({"-api-token", "s3cret", "-n", "7"}));
  const std::string want =
      "demo is a small demo\n"
      "\n"
      "  -aggr-uri=\"/var/run/brindlewick/bw-aggregator/ipc.tyx,127.0.0.1:8034\"\n"
      "                               aggregator addresses\n"
      "  -api-token=\"\"                The token to use for API communications\n"
      "  -config-file=\"\"              Read configuration from this array of files\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -n=\"5\"                       a number\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
      "  -pass=\"<sensitive>\"          a password\n"
      "  -q=\"a\\\"b\"                    quoted\n"
      "  -version=\"false\"             Show version and exit\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -aggr-uri                    \"/var/run/brindlewick/bw-aggregator/ipc.tyx,127.0.0.1:8034\"\n"
      "  -api-token                   \"<sensitive>\"\n"
      "  -config-file                 \"\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -n                           \"7\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -pass                        \"<sensitive>\"\n"
      "  -q                           \"a\\\"b\"\n"
      "  -version                     \"false\"\n";
  // UsageText returns exactly what Usage writes to the output stream.
  EXPECT_EQ(d.cfg.UsageText(false), want);
  d.cfg.Usage(false);
  EXPECT_EQ(d.out.str(), want);
}

// Passing true adds hidden options such as h and knob to both tables.
TEST(Usage, AllIncludesHiddenOptions) {
  Demo d;
  std::string all = d.cfg.UsageText(true);
  EXPECT_NE(all.find("  -h=\"false\"                   Show this usage message\n"), std::string::npos);
  EXPECT_NE(all.find("  -knob=\"false\"                hidden knob\n"), std::string::npos);
  EXPECT_NE(all.find("  -knob                        \"false\"\n"), std::string::npos);
  EXPECT_EQ(d.cfg.UsageText(false).find("-knob"), std::string::npos);
}

// UsageJSON leaves out hidden options, scope, and a synopsis that is empty, and it does not escape
// "<", ">" or "&". MarshalJSON lists every option with a "hidden" or "public" scope, plus the
// synopsis once it is set. Hiding "help" after the first output removes it from the pretty form.
TEST(Usage, Json) {
  Config c(ConfigTemplate{"tiny", "1.0", "", "", "T", ""});
  c.Init();
  std::string s = "<a&b>";
  c.Add(s, "s", "less <than> & more");
  c.Hide({"help-json", "parameter-store-prefix", "version", "config-file"});
  std::ostringstream out;
  c.SetOutput(out);
  c.UsageJSON(false, false);
  EXPECT_EQ(out.str(),
            R"({"name":"tiny","version":"1.0","options":[)"
            R"({"name":"help","description":"Show this usage message","default":"false"},)"
            R"({"name":"s","description":"less <than> & more","default":"<a&b>"}]})"
            "\n");
  c.Synopsis = "tiny tool";
  c.Hide({"help"});
  EXPECT_EQ(c.MarshalJSON(),
            R"({"name":"tiny","version":"1.0","synopsis":"tiny tool","options":[)"
            R"({"name":"config-file","description":"Read configuration from this array of files","default":"","scope":"hidden"},)"
            R"({"name":"h","description":"Show this usage message","default":"false","scope":"hidden"},)"
            R"({"name":"help","description":"Show this usage message","default":"false","scope":"hidden"},)"
            R"({"name":"help-json","description":"Show this usage message as JSON","default":"false","scope":"hidden"},)"
            R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":"","scope":"hidden"},)"
            R"({"name":"s","description":"less <than> & more","default":"<a&b>","scope":"public"},)"
            R"({"name":"version","description":"Show version and exit","default":"false","scope":"hidden"}]})"
            "\n");
  // Clears the captured output so the pretty form is compared on its own.
  out.str("");
  c.UsageJSON(false, true);
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"name\": \"tiny\",\n"
            "  \"version\": \"1.0\",\n"
            "  \"synopsis\": \"tiny tool\",\n"
            "  \"options\": [\n"
            "    {\n"
            "      \"name\": \"s\",\n"
            "      \"description\": \"less <than> & more\",\n"
            "      \"default\": \"<a&b>\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

// A bundle value expands to presets ("n=9" sets n, a bare "dry-run" sets it true) that take the
// source label of whatever chose the bundle. They rank just beneath that source: an explicit -n on
// the command line beats the preset, an environment preset beats a file value, and a direct
// environment value beats a file's preset.
TEST(Bundles, PresetsRankBeneathTheSourceThatChoseThem) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* file;
    const char* err;
    const char* want_n;
    const char* want_n_source;
    const char* want_dry_run_source;
  } cases[] = {
      {"chosen on the command line", {"-profile", "fast"}, {}, nullptr, "", "9", "args", "args"},
      {"command line beats its own preset", {"-profile", "fast", "-n", "3"}, {}, nullptr, "", "3", "args", "args"},
      {"environ preset beats a file", {}, {"BW_PROFILE=fast"}, R"({"n": "7"})", "", "9", "environ", "environ"},
      {"environ beats a file preset", {}, {"BW_N=4"}, R"({"profile": "fast"})", "", "4", "environ", "cfgfile"},
      {"unknown bundle value", {"-profile", "slow"}, {}, nullptr,
       "invalid value \"slow\" for flag -profile: invalid bundle value slow", "", "", ""},
      {"rejected preset fails", {"-profile", "broken"}, {}, nullptr, "parse error", "", "", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The fourth template field supplies the configuration file path.
    Config cfg(ConfigTemplate{"b", "1", "", c.file ? dir.Write("a.json", c.file) : "", "BW", ""});
    cfg.Init();
    int64_t n = 0;
    bool dry_run = false;
    cfg.Add(n, "n", "");
    cfg.Add(dry_run, "dry-run", "");
    // "broken" presets n to "x", which fails Parse with the option's parse error.
    cfg.AddBundle("profile", "", {{"fast", {"n=9", "dry-run"}}, {"broken", {"n=x"}}});
    cfg.SetEnviron(c.env);
    auto st = cfg.Parse(c.args);
    if (*c.err) {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().Text(), c.err) << c.what;
      continue;
    }
    ASSERT_TRUE(st) << c.what << ": " << st.error().Text();
    auto got = cfg.CurrentConfig();
    EXPECT_EQ(got["n"].Value, c.want_n) << c.what;
    EXPECT_EQ(got["n"].Source, c.want_n_source) << c.what;
    EXPECT_TRUE(dry_run) << c.what;
    EXPECT_EQ(got["dry-run"].Source, c.want_dry_run_source) << c.what;
  }
}

// A bundle chosen through the API sets n to 9 with source "api", but leaves dry-run at the false
// given on the command line.
TEST(Bundles, ChosenThroughTheApi) {
  Config cfg(ConfigTemplate{"b", "1", "", "", "BW", ""});
  cfg.Init();
  int64_t n = 0;
  bool dry_run = false;
  cfg.Add(n, "n", "");
  cfg.Add(dry_run, "dry-run", "");
  cfg.AddBundle("profile", "", {{"fast", {"n=9", "dry-run"}}});
  cfg.SetEnviron({});
  ASSERT_TRUE(cfg.Parse({"-dry-run=false"}));
  cfg.SetMultipleWithSource("api", {{"profile", "fast"}});
  EXPECT_EQ(n, 9);
  EXPECT_FALSE(dry_run);
  EXPECT_EQ(cfg.CurrentConfig()["n"].Source, "api");
}

// Checks run after all sources are applied, and several checks may be attached to one option.
// ParseOrExit hands the failure text to the fatal callback with status 1; for a sensitive option
// the value in that text is masked.
TEST(Checks, CapacitiesAndPeriodsAreRefusedAtStartUp) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* err;
  } cases[] = {
      {{}, {}, ""},
      {{"-max-db-conns", "0"}, {}, "invalid value \"0\" for flag -max-db-conns: must be at least 1"},
      {{}, {"BW_MAX_DB_CONNS=-3"}, "invalid value \"-3\" for flag -max-db-conns: must be at least 1"},
      {{"-fault-duration", "0s"}, {}, "invalid value \"0s\" for flag -fault-duration: must be greater than 0s"},
      {{"-sample-interval", "-1"}, {}, "invalid value \"-1\" for flag -sample-interval: must be greater than 0"},
      {{"-max-db-conns", "1000"}, {}, "invalid value \"1000\" for flag -max-db-conns: must be at most 100"},
      {{"-api-token", "x"}, {}, "invalid value \"<sensitive>\" for flag -api-token: must be a long token"},
  };
  for (const auto& c : cases) {
    Agent a;
    a.cfg.AddCheck("max-db-conns", AtLeast(a.max_db_conns, 1));
    a.cfg.AddCheck("max-db-conns", AtMost(a.max_db_conns, 100));
    a.cfg.AddCheck("fault-duration", Positive(a.fault_duration));
    a.cfg.AddCheck("sample-interval", Positive(a.sample_interval));
    // Captures the Agent by reference, so the check reads api_token as it stands after parsing.
    a.cfg.AddCheck("api-token", [&a]() -> Status {
      if (!a.api_token.empty() && a.api_token.size() < 8) return Fail("must be a long token");
      return Ok();
    });
    a.cfg.SetEnviron(c.env);
    std::vector<std::pair<std::string, int>> fatals;
    // The callback receives each fatal message and status instead of the process ending; the
    // return value tells whether parsing succeeded.
    bool ok = ParseOrExit(a.cfg, c.args, [&](const std::string& m, int s) { fatals.emplace_back(m, s); });
    if (*c.err) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(fatals, (std::vector<std::pair<std::string, int>>{{c.err, 1}}));
    } else {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(fatals.empty());
    }
  }
}

// SetMultipleWithSource accepts 0, and Validate then runs the registered checks against the
// current values and reports it.
TEST(Checks, ValidateAfterApiValues) {
  Agent a;
  a.cfg.AddCheck("max-db-conns", AtLeast(a.max_db_conns, 1));
  ASSERT_TRUE(a.cfg.Parse({}));
  a.cfg.SetMultipleWithSource("api", {{"max-db-conns", "0"}});
  auto st = a.cfg.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid value \"0\" for flag -max-db-conns: must be at least 1");
}

// Parse errors reach the callback verbatim with status 1. "-5" is taken as the value of -host-id,
// not as a flag, and then fails to parse as an unsigned number.
TEST(ParseOrExit, FatalTextsWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* prefix;  // environment prefix
    const char* want;
  } cases[] = {
      {{"-no-such"}, {}, "BW", "flag provided but not defined: -no-such"},
      {{"-host-id"}, {}, "BW", "flag needs an argument: -host-id"},
      {{"-host-id", "-5"}, {}, "BW", "invalid value \"-5\" for flag -host-id: parse error"},
      {{"-dry-run=maybe"}, {}, "BW", "invalid boolean value \"maybe\" for -dry-run: parse error"},
      {{"--=1"}, {}, "BW", "bad flag syntax: --=1"},
      {{}, {}, "B=W", "invalid character in environment prefix: '='"},
      {{"-parameter-store-prefix", "/bw"}, {}, "BW", "Failed to create ssm client"},
      {{}, {"BW_PARAMETER_STORE_PREFIX=/bw"}, "BW", "Failed to create ssm client"},
  };
  for (const auto& c : cases) {
    Agent a;
    a.cfg.EnvPrefix = c.prefix;
    a.cfg.SetEnviron(c.env);
    std::vector<std::pair<std::string, int>> fatals;
    EXPECT_FALSE(ParseOrExit(a.cfg, c.args, [&](const std::string& m, int s) { fatals.emplace_back(m, s); }));
    EXPECT_EQ(fatals, (std::vector<std::pair<std::string, int>>{{c.want, 1}})) << c.want;
    EXPECT_TRUE(a.exits.empty());
  }
}

// An informational exit makes ParseOrExit return false without calling the fatal callback; only
// the exit function sees status 0.
TEST(ParseOrExit, InformationalExitIsNotFatal) {
  Agent a;
  std::vector<std::pair<std::string, int>> fatals;
  EXPECT_FALSE(ParseOrExit(a.cfg, {"-version"}, [&](const std::string& m, int s) { fatals.emplace_back(m, s); }));
  EXPECT_TRUE(fatals.empty());
  EXPECT_EQ(a.exits, std::vector<int>{0});
}

// Without a callback, ParseOrExit writes "[FATAL] pid[N] message" to stderr and ends the process
// with status 1, which EXPECT_EXIT observes in a child process.
TEST(ParseOrExit, DefaultEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(
      {
        Agent a;
        ParseOrExit(a.cfg, {"-no-such"});
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] flag provided but not defined: -no-such\n$");
}

// Without SetExitFunc, -version ends the process with status 0; the Parse result is discarded
// because the call never returns normally.
TEST(Parse, InformationalDefaultExitIsStatusZero) {
  EXPECT_EXIT(
      {
        Config c(ConfigTemplate{"tool", "3.1", "", "", "T", ""});
        c.Init();
        c.SetEnviron({});
        (void)c.Parse({"-version"});
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bw::config
