/*
 * Table tests for the formatting functions: each Case pairs a name with a closure that builds a
 * text and the expected result, and RunCases compares them, reporting the name on a mismatch.
 * Point exercises the String() member route and Plain the route of an enum without ToString. The
 * groups cover Sprint's joining rule, Sprintln, Sprintf verbs, widths and flags, and the visible
 * markers for malformed formats.
 */
#include "log/format.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace bw::log {
namespace {

// Point renders through its String() member as a kOther value, which is not a text, so Sprint puts
// a blank between two Points.
struct Point {
  int x, y;
  std::string String() const { return "(" + std::to_string(x) + "," + std::to_string(y) + ")"; }
};

// Plain has no ToString, so it prints as its underlying integer, 7.
enum class Plain { kA = 7 };

struct Case {
  const char* name;
  // The closure defers building until RunCases, so each call runs inside its own expectation.
  std::function<std::string()> build;
  std::string want;
};

void RunCases(const std::vector<Case>& cases) {
  // Every case runs even after a failure, and the streamed name tells which case failed.
  for (const Case& c : cases) EXPECT_EQ(c.build(), c.want) << c.name;
}

TEST(SprintTest, BlankOnlyBetweenNeighboursThatAreNotTexts) {
  // A named null const char* takes the char-pointer branch and reads "(null)"; the closures
  // capture it and s by reference.
  const char* null = nullptr;
  const std::string s = "str";
  // In "number text number", 1 and "x" join without a blank because "x" is a text; 1e6 has
  // shortest g form "1e+06".
  RunCases({
      {"two texts", [] { return Sprint("a", "b"); }, "ab"},
      {"two numbers", [] { return Sprint(1, 2); }, "1 2"},
      {"text then number", [] { return Sprint("n=", 1); }, "n=1"},
      {"number text number", [] { return Sprint(1, "x", 2u); }, "1x2"},
      {"number and bool", [] { return Sprint(-1, true); }, "-1 true"},
      {"error is not a text", [] { return Sprint(Error("boom"), 3); }, "boom 3"},
      {"error after text", [] { return Sprint("err:", Error("x")); }, "err:x"},
      {"floats", [] { return Sprint(1.5, 1e6, 1e-5, 123456.0); }, "1.5 1e+06 1e-05 123456"},
      {"durations", [] { return Sprint(std::chrono::seconds(80), std::chrono::milliseconds(500)); }, "1m20s 500ms"},
      {"char is a text", [] { return Sprint('c', 5); }, "c5"},
      {"std::string and view", [&] { return Sprint(s, std::string_view("v")); }, "strv"},
      {"null char pointer", [&] { return Sprint(null); }, "(null)"},
      {"integer limits",
       [] { return Sprint(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()); },
       "-9223372036854775808 18446744073709551615"},
      {"small ints are numbers", [] { return Sprint(static_cast<unsigned char>(65), static_cast<signed char>(-1)); },
       "65 -1"},
      {"String method", [] { return Sprint(Point{1, 2}, Point{3, 4}); }, "(1,2) (3,4)"},
      {"enum without ToString", [] { return Sprint(Plain::kA); }, "7"},
      {"nothing", [] { return Sprint(); }, ""},
  });
}

TEST(SprintlnTest, BlankBetweenEveryTwoValuesAndALineBreak) {
  // Unlike Sprint, a blank goes even between two texts, and Sprintln() alone is just "\n".
  RunCases({
      {"texts", [] { return Sprintln("a", "b"); }, "a b\n"},
      {"mixed", [] { return Sprintln(1, "x", 2.5); }, "1 x 2.5\n"},
      {"nothing", [] { return Sprintln(); }, "\n"},
  });
}

TEST(SprintfTest, Verbs) {
  // The two values are captured by reference by the "not finite" case.
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Worked cases include "%x" of -255 giving "-ff", because the sign is split off before the
  // digits, and "%.0d" of 0 giving nothing.
  RunCases({
      {"s and d", [] { return Sprintf("%s=%d", "a", 5); }, "a=5"},
      {"v of each family", [] { return Sprintf("%v %v %v %v %v", 1, "x", true, 2.5, Error("e")); }, "1 x true 2.5 e"},
      {"v of duration and String", [] { return Sprintf("%v %s", std::chrono::seconds(80), Point{1, 2}); },
       "1m20s (1,2)"},
      {"q escapes", [] { return Sprintf("%q", "a\"b\n"); }, R"("a\"b\n")"},
      {"+q ascii only", [] { return Sprintf("%q %+q", "é", "é"); }, "\"é\" \"\\u00e9\""},
      {"hex", [] { return Sprintf("%x %X %x %x", 255, 255, "hi", -255); }, "ff FF 6869 -ff"},
      {"bases and sharp", [] { return Sprintf("%#x %o %#o %b", 255, 8, 8, 5); }, "0xff 10 010 101"},
      {"widths and flags", [] { return Sprintf("%5d|%-5d|%05d|%+d", 42, 42, -42, 42); }, "   42|42   |-0042|+42"},
      {"star width", [] { return Sprintf("%*d|%*d|", 5, 42, -4, 7); }, "   42|7   |"},
      {"int precision", [] { return Sprintf("%.3d|%.0d|", 7, 0); }, "007||"},
      {"floats", [] { return Sprintf("%.2f %f %e %g %G", 3.14159, 1.5, 1234.5, 1e21, 1e-7); },
       "3.14 1.500000 1.234500e+03 1e+21 1E-07"},
      {"float padding", [] { return Sprintf("%08.3f|%6.2f|%+.1f", -3.14159, 3.14159, 2.0); }, "-003.142|  3.14|+2.0"},
      {"not finite", [&] { return Sprintf("%v %v %05.1f %f", nan, inf, -inf, nan); }, "NaN +Inf  -Inf NaN"},
      {"text width and precision", [] { return Sprintf("%-8.3s|%8s|%5s|%.1s", "abcdef", "ab", "é", "éa"); },
       "abc     |      ab|    é|é"},
      // Each invalid byte is one character for widths as for precisions.
      {"width of invalid UTF-8", [] { return Sprintf("%3s|%-4s|%4.2s", "\x80", "\xe2\x82", "\x80\x80\x80"); },
       "  \x80|\xe2\x82  |  \x80\x80"},
      {"bool", [] { return Sprintf("%t %v", false, true); }, "false true"},
      {"type names", [] { return Sprintf("%T %T %T %T %T", 1, 1u, "s", 1.0, Error("e")); },
       "int uint string float64 error"},
      {"percent", [] { return Sprintf("100%%"); }, "100%"},
      {"enum with d", [] { return Sprintf("%d %v", Plain::kA, Plain::kA); }, "7 7"},
      {"large unsigned", [] { return Sprintf("%d", std::numeric_limits<std::uint64_t>::max()); },
       "18446744073709551615"},
  });
}

TEST(SprintfTest, MalformedFormatsAreVisibleNotFatal) {
  // In "bad star width" the text "w" is consumed as the width and refused, so 1 still goes to %d
  // after the marker.
  RunCases({
      {"wrong verb for text", [] { return Sprintf("%d", "x"); }, "%!d(string=x)"},
      {"wrong verb for number", [] { return Sprintf("%s", 5); }, "%!s(int=5)"},
      {"float verb for int", [] { return Sprintf("%f", 5); }, "%!f(int=5)"},
      {"unknown verb", [] { return Sprintf("%z", 1); }, "%!z(int=1)"},
      {"missing", [] { return Sprintf("a %d b %s"); }, "a %!d(MISSING) b %!s(MISSING)"},
      {"extra", [] { return Sprintf("x", 1, "a"); }, "x%!(EXTRA int=1, string=a)"},
      {"no verb", [] { return Sprintf("50%"); }, "50%!(NOVERB)"},
      {"bad star width", [] { return Sprintf("%*d", "w", 1); }, "%!(BADWIDTH)1"},
      {"huge width", [] { return Sprintf("%99999999d", 1); }, "%!(BADWIDTH)1"},
  });
}

}  // namespace
}  // namespace bw::log
