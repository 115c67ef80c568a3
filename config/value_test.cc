/*
 * Tests the text parsers and every value kind. Parser tables pair each input with the number it
 * reads as, or with the exact error text, through one generic helper. The value table sets a good
 * text and checks the text form it leaves, then sets a bad text and checks that the form has not
 * changed. Further tests cover bool-flag behaviour, list splitting, choice sets and enums bound as
 * integers.
 */
#include "config/value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>

namespace bw::config {
namespace {

using namespace std::chrono_literals;

// One parser case: the text, and the value it reads as or the error text
// it fails with ("" when accepted).
template <typename T>
struct ParseCase {
  const char* in;
  T want;
  const char* err;
};

// Parse is any callable returning a Result, so one helper drives ParseInt, ParseUint and
// ParseFloat; want is read only for accepted inputs.
template <typename T, typename Parse>
void ExpectParses(Parse parse, std::initializer_list<ParseCase<T>> cases) {
  for (const auto& c : cases) {
    auto got = parse(c.in);
    // An empty err text selects the success check.
    if (*c.err) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.err) << c.in;
    } else {
      // ASSERT stops the helper at the first wrong case; the streamed error text is built only
      // when the check fails.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(ParseNumbers, IntegersAcceptSignsAndBasePrefixes) {
  // The limits are exact: INT64_MAX and INT64_MIN read back, and one beyond either fails with a
  // range error, while "08" and "1e6" are syntax errors.
  ExpectParses<int64_t>(ParseInt, {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-5", -5, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"-0x10", -16, ""},
      {"017", 15, ""},
      {"00", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"99999999999999999999x", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"1e6", 0, "parse error"},
      {"1e+06", 0, "parse error"},
      {"1_000", 0, "parse error"},
      {"", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"--1", 0, "parse error"},
      {"+-1", 0, "parse error"},
  });
}

TEST(ParseNumbers, UnsignedTakesNoSign) {
  // A sign of either kind is a syntax error for unsigned text; the all-ones hexadecimal form also
  // reads as UINT64_MAX.
  ExpectParses<uint64_t>(ParseUint, {
      {"18446744073709551615", UINT64_MAX, ""},
      {"0xffffffffffffffff", UINT64_MAX, ""},
      {"18446744073709551616", 0, "value out of range"},
      {"+5", 0, "parse error"},
      {"-1", 0, "parse error"},
  });
}

TEST(ParseNumbers, FloatsAreDecimalOrExponentOnly) {
  // ".5" and "5." count as numbers; "inf", "NaN", hexadecimal floats and "1e" do not, and "1e400"
  // is the one range error.
  ExpectParses<double>(ParseFloat, {
      {"1.5", 1.5, ""},  {"-2", -2, ""},   {"+3", 3, ""},     {".5", 0.5, ""},
      {"5.", 5, ""},     {"1e6", 1e6, ""}, {"2.5E-3", 0.0025, ""},
      {"inf", 0, "parse error"},          {"NaN", 0, "parse error"},
      {"0x1p3", 0, "parse error"},        {"1e", 0, "parse error"},
      {".", 0, "parse error"},            {"1,5", 0, "parse error"},
      {"", 0, "parse error"},             {"1e400", 0, "value out of range"},
  });
}

TEST(ParseBool, ExactSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  // Case variants not in the list, such as "tRUE", are rejected, and surrounding blanks are not
  // trimmed.
  for (const char* bad : {"", "yes", "on", "tRUE", "2", " true"}) EXPECT_FALSE(ParseBool(bad)) << bad;
}

// Each kind: a good text and the text form it leaves, then a rejected text
// that must leave that value in place.
TEST(Values, SetTextFormAndRejectionKeepsValue) {
  // f is bound by four cases; each case sets its good text first, so what an earlier case left
  // does not matter.
  bool b = false;
  int i32 = 0;
  int64_t i64 = 0;
  unsigned u32 = 0;
  uint64_t u64 = 0;
  double f = 0;
  text::Duration d{};
  std::string s;

  struct Case {
    std::unique_ptr<Value> v;
    const char* good;
    const char* text;
    const char* bad;
    const char* err;
  };
  // Float forms switch to exponent form between 0.0001 and 0.00001, and at 1000000. "2147483648"
  // fits int64_t yet fails for int, which shows the per-type range check in IntValue.
  Case cases[] = {
      {std::make_unique<BoolValue>(&b), "T", "true", "yes", "parse error"},
      {std::make_unique<IntValue<int>>(&i32), "-0x10", "-16", "2147483648", "value out of range"},
      {std::make_unique<IntValue<int64_t>>(&i64), "0777", "511", "x", "parse error"},
      {std::make_unique<IntValue<unsigned>>(&u32), "4294967295", "4294967295", "4294967296", "value out of range"},
      {std::make_unique<IntValue<uint64_t>>(&u64), "60", "60", "-1", "parse error"},
      {std::make_unique<Float64Value>(&f), "1000000", "1e+06", "fast", "parse error"},
      {std::make_unique<Float64Value>(&f), "0.0001", "0.0001", "", "parse error"},
      {std::make_unique<Float64Value>(&f), "0.00001", "1e-05", "1e999", "value out of range"},
      {std::make_unique<Float64Value>(&f), "360", "360", "-", "parse error"},
      {std::make_unique<DurationValue>(&d), "90s", "1m30s", "5", "parse error"},
      {std::make_unique<DurationValue>(&d), "1h2m3.5s", "1h2m3.5s", "5d", "parse error"},
      {std::make_unique<DurationValue>(&d), "0.0003s", "300\xC2\xB5s", "s", "parse error"},
      {std::make_unique<StringValue>(&s), "-abc", "-abc", nullptr, nullptr},
      {std::make_unique<StringSlice>(), "a,,b", "a,b", ",", "empty list"},
      {std::make_unique<StringSlice>(), "a, b", "a, b", "", "empty list"},
      {std::make_unique<StringChoose>(NewStringChoose("auto", {"true", "false"})), "false", "false", "maybe",
       "value not allowed"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.v->Set(c.good)) << c.good;
    EXPECT_EQ(c.v->String(), c.text) << c.good;
    // StringValue accepts any text, so its case has no bad text and skips the rejection half.
    if (c.bad == nullptr) continue;
    auto st = c.v->Set(c.bad);
    ASSERT_FALSE(st) << c.bad;
    EXPECT_EQ(st.error().Text(), c.err) << c.bad;
    // The form after the rejection must still equal the good text's form, which shows the rejected
    // Set left the value alone.
    EXPECT_EQ(c.v->String(), c.text) << "rejected " << c.bad << " changed the value";
  }
}

TEST(Values, OnlyBoolsAreBoolFlags) {
  bool b = false;
  std::string s;
  // Only BoolValue overrides IsBoolFlag to return true.
  EXPECT_TRUE(BoolValue(&b).IsBoolFlag());
  EXPECT_FALSE(StringValue(&s).IsBoolFlag());
  EXPECT_FALSE(StringSlice().IsBoolFlag());
}

TEST(StringSlice, SplitsWithoutTrimming) {
  StringSlice s;
  // Leading, doubled and trailing commas add no pieces; the blanks around b are kept.
  ASSERT_TRUE(s.Set(",a,, b ,"));
  EXPECT_EQ(s.items, (std::vector<std::string>{"a", " b "}));
  EXPECT_EQ(s.String(), "a, b ");
}

TEST(StringChoose, DefaultIsAllowedAndInitial) {
  // The default "disabled" is placed first in the allowed list, ahead of the others.
  StringChoose c = NewStringChoose("disabled", {"local", "aws"});
  EXPECT_EQ(c.String(), "disabled");
  ASSERT_TRUE(c.Set("aws"));
  // Returning to the default succeeds, since the default is itself in the allowed set.
  ASSERT_TRUE(c.Set("disabled"));
  EXPECT_EQ(c.Choice(), "disabled");
  // Matching is case-sensitive, so "Disabled" is not allowed.
  EXPECT_FALSE(c.Set("Disabled"));
  EXPECT_EQ(c.Allowed(), (std::vector<std::string>{"disabled", "local", "aws"}));
}

// A scoped enum whose underlying type is int, so EnumIntValue reads it through IntValue<int>.
enum class Level : int { kInfo = 4 };

TEST(Values, EnumBindsAsItsInteger) {
  Level l = Level::kInfo;
  EnumIntValue<Level> v(&l);
  EXPECT_EQ(v.String(), "4");
  // 6 names no enumerator but is accepted, since only the int range is checked.
  ASSERT_TRUE(v.Set("6"));
  EXPECT_EQ(static_cast<int>(l), 6);
  // The failed Set works on a local copy of the integer, so the enum keeps 6.
  EXPECT_FALSE(v.Set("x"));
  EXPECT_EQ(static_cast<int>(l), 6);
}

}  // namespace
}  // namespace bw::config
