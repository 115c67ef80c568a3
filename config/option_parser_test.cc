/*
 * Tests the command-line option parser through a fixture that registers one option of each kind on
 * its own variables. Table cases run a whole command line against a fresh fixture and compare both
 * the returned message and the options counted as set. That second check also shows what a failing
 * parse set before it stopped. The remaining tests cover rejected values, masking of sensitive
 * values, setting by name, registration order and defaults, and saving and restoring the record of
 * set options.
 */
#include "config/option_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace bw::config {
namespace {

using namespace std::chrono_literals;

// Options cannot be copied, since OptionParser deletes its copy operations, so each test builds
// its own.
struct Options {
  OptionParser p{"test"};
  bool dry_run = false;
  std::string token;
  int64_t n = 0;
  uint64_t u = 0;
  text::Duration d{};
  // The choice starts at "auto" and allows only "auto", "on" and "off"; it is registered with the
  // pointer form of Var, so the fixture keeps ownership.
  StringChoose choice = NewStringChoose("auto", {"on", "off"});

  Options() {
    p.BoolVar(&dry_run, "dry-run", false, "If enabled, writes to the API are muted");
    p.StringVar(&token, "api-token", "", "The token to use for API communications");
    // IntVar stores the default 4 into n at once, yet State shows n only after -n or Set counts it
    // as set.
    p.IntVar(&n, "n", 4, "a number");
    p.IntVar(&u, "u", 0, "an unsigned number");
    p.DurationVar(&d, "d", 15s, "a period");
    p.Var(&choice, "c", "a choice");
  }

  // The options that count as set, in name order, with their texts.
  std::string State() const {
    std::string out;
    // Arguments "--n=5 -d 2s" give "d=2s n=5", because Visit walks set options by name, not by
    // argument order.
    p.Visit([&](const Flag& f) {
      if (!out.empty()) out += " ";
      out += f.name + "=" + f.value->String();
    });
    return out;
  }
};

TEST(OptionParser, CommandLineSyntax) {
  // The state is compared on failure too: {"-n=1", "-no-such", "-d=1s"} fails at -no-such with n=1
  // already set and -d never reached.
  struct Case {
    std::vector<std::string> args;
    const char* err;    // "" for success
    const char* state;  // set options afterwards
  } cases[] = {
      // A text option takes the next argument whatever it begins with.
      {{"-api-token", "-abc"}, "", "api-token=-abc"},
      // A bool never takes the next argument; "false" ends the parse.
      {{"-dry-run", "false", "-n", "5"}, "", "dry-run=true"},
      {{"-dry-run=false"}, "", "dry-run=false"},
      {{"-dry-run=0", "-dry-run"}, "", "dry-run=true"},
      // One or two dashes alike; "=v" or the next argument.
      {{"--n=5", "-d", "2s"}, "", "d=2s n=5"},
      {{"-api-token=a=b"}, "", "api-token=a=b"},
      {{"-api-token="}, "", "api-token="},
      // Given twice: the last value.
      {{"-n=5", "--n", "6"}, "", "n=6"},
      // The end of the options.
      {{"-n", "5", "--", "-n", "7"}, "", "n=5"},
      {{"-n", "5", "-", "-n", "7"}, "", "n=5"},
      {{"-n", "5", "file", "-n", "7"}, "", "n=5"},
      {{}, "", ""},
      // Failures; the first one ends the parse.
      {{"-no-such"}, "flag provided but not defined: -no-such", ""},
      {{"--no-such=1"}, "flag provided but not defined: -no-such", ""},
      {{"-n=1", "-no-such", "-d=1s"}, "flag provided but not defined: -no-such", "n=1"},
      {{"---n"}, "bad flag syntax: ---n", ""},
      {{"-=5"}, "bad flag syntax: -=5", ""},
      {{"--=x"}, "bad flag syntax: --=x", ""},
      {{"-n"}, "flag needs an argument: -n", ""},
      {{"-api-token"}, "flag needs an argument: -api-token", ""},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error", ""},
      {{"-n="}, "invalid value \"\" for flag -n: parse error", ""},
      {{"-n", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range", ""},
      {{"-u", "-1"}, "invalid value \"-1\" for flag -u: parse error", ""},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: parse error", ""},
      {{"-c", "maybe"}, "invalid value \"maybe\" for flag -c: value not allowed", ""},
      {{"-dry-run=maybe"}, "invalid boolean value \"maybe\" for -dry-run: parse error", ""},
      {{"-dry-run=\"x\"\n"}, "invalid boolean value \"\\\"x\\\"\\n\" for -dry-run: parse error", ""},
  };
  // A fresh Options per case keeps anything set by an earlier case out of State.
  for (const auto& c : cases) {
    Options o;
    auto st = o.p.Parse(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // *c.err reads the first character, so an empty err text selects the success branch.
    if (*c.err) {
      ASSERT_FALSE(st) << joined;
      EXPECT_EQ(st.error().Text(), c.err) << joined;
    } else {
      // gtest builds the streamed text only when the check fails, so error() is read only on a
      // failed status.
      EXPECT_TRUE(st) << joined << ": " << st.error().Text();
    }
    EXPECT_EQ(o.State(), c.state) << joined;
  }
}

TEST(OptionParser, RejectedValueKeepsThePreviousOne) {
  Options o;
  ASSERT_TRUE(o.p.Parse({"-n", "9"}));
  // The rejected "x" leaves the earlier 9, because a value writes its variable only after its text
  // parses.
  EXPECT_FALSE(o.p.Parse({"-n", "x"}));
  EXPECT_EQ(o.n, 9);
  // A text outside the allowed set likewise keeps the initial "auto".
  EXPECT_FALSE(o.p.Parse({"-c", "maybe"}));
  EXPECT_EQ(o.choice.Choice(), "auto");
}

TEST(OptionParser, SensitiveValuesStayOutOfMessages) {
  Options o;
  // Only the names c and dry-run count as sensitive; the mask replaces the quoted value while the
  // option name and the value's error stay in the message.
  o.p.SetSensitive([](std::string_view name) { return name == "c" || name == "dry-run"; });
  auto st = o.p.Parse({"-c", "hunter2"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid value \"<sensitive>\" for flag -c: value not allowed");
  st = o.p.Parse({"-dry-run=hunter2"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid boolean value \"<sensitive>\" for -dry-run: parse error");
}

TEST(OptionParser, SetByName) {
  Options o;
  auto st = o.p.Set("zzz", "1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no such flag -zzz");
  // The value's own error reaches the caller unwrapped, so Is(kErrParse) matches, and the failed
  // Set leaves n unset.
  st = o.p.Set("n", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrParse));
  EXPECT_FALSE(o.p.IsSet("n"));
  ASSERT_TRUE(o.p.Set("n", "4"));  // equal to the default, and still it counts as set
  EXPECT_TRUE(o.p.IsSet("n"));
  EXPECT_EQ(o.State(), "n=4");
}

TEST(OptionParser, DefaultsAndOrder) {
  OptionParser p("test");
  // b starts true and s starts "x", so the checks below show that typed registration overwrote
  // them.
  bool b = true;
  std::string s = "x";
  double f = 0;
  p.BoolVar(&b, "b", false, "");
  p.StringVar(&s, "a-b", "def", "");
  p.Float64Var(&f, "A", 1e6, "");
  // The same variable b is bound to both "b" and "a"; each registration stores false into it.
  p.BoolVar(&b, "a", false, "");
  EXPECT_FALSE(b);  // typed registration stores the default
  EXPECT_EQ(s, "def");
  std::string names, defaults;
  p.VisitAll([&](const Flag& fl) {
    names += fl.name + " ";
    defaults += fl.def_value + " ";
  });
  // Byte order puts uppercase "A" before any lowercase name, and "a" before "a-b" because a prefix
  // sorts first.
  EXPECT_EQ(names, "A a a-b b ");
  // def_value is the text form at registration; the double 1e6 reads back as "1e+06".
  EXPECT_EQ(defaults, "1e+06 false def false ");
  // "a-b" is already registered, so registering it again throws.
  EXPECT_THROW(p.StringVar(&s, "a-b", "", ""), std::logic_error);
}

TEST(OptionParser, RecordCanBeSavedAndRestored) {
  Options o;
  // Nothing has been set yet, so the saved record is empty.
  auto saved = o.p.Record();
  // -dry-run comes last and takes no argument, so it reads as true.
  ASSERT_TRUE(o.p.Parse({"-n", "1", "-dry-run"}));
  EXPECT_TRUE(o.p.IsSet("dry-run"));
  o.p.RestoreRecord(saved);
  EXPECT_FALSE(o.p.IsSet("dry-run"));
  EXPECT_EQ(o.n, 1);  // values stay; only what counts as set goes back
}

}  // namespace
}  // namespace bw::config
