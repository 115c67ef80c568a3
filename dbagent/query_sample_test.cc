#include "dbagent/query_sample.h"

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/sqltext/secrets.h"
#include "testing/queryevent/mem_event.h"

namespace bw::dbagent {
namespace {

using namespace std::chrono_literals;
using queryagent::filter::Result;
using testing::queryevent::MemEvent;

// The text limit follows the verdict's importance; a source that cuts its
// own texts has them marked truncated, a source that does not never does.
TEST(NewQuerySample, TextIsCutByImportanceAndMarkedWhereTheSourceCut) {
  struct Case {
    const char* what;
    std::string text;
    int64_t plainLimit;
    bool important;
    size_t sourceCut;
    size_t wantLength;
    bool wantTruncated;
  };
  const std::string dots = "SELECT a FROM t WHERE b IN (c, d, ...";
  const Case cases[] = {
      {"short", "SELECT 1", 10, false, 0, 8, false},
      {"over the plain limit", std::string(12, 'x'), 10, false, 0, 10, true},
      {"important: the longer limit", std::string(12, 'x'), 10, true, 0, 12, false},
      {"important over its limit", std::string(25, 'x'), 10, true, 0, 20, true},
      {"negative limit is none", std::string(12, 'x'), -1, false, 0, 12, false},
      {"dots, source never cuts", dots, 100, false, 0, dots.size(), false},
      {"dots, source cuts", dots, 100, false, 1024, dots.size(), true},
      {"the source's own length", std::string(8, 'y'), 10, false, 8, 8, true},
      {"cut here before the source's rule", std::string(12, 'x') + "...", 10, false, 1024, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemEvent e;
    e.queryID = 7;
    e.text = c.text;
    SampleShape shape;
    shape.hostID = 3;
    shape.maxSampleLength = c.plainLimit;
    shape.maxImportantSampleLength = 20;
    shape.sourceCutLength = c.sourceCut;
    const Result r(Result::kSample | (c.important ? Result::kImportant : 0));
    auto s = NewQuerySample(e, r, shape);
    ASSERT_TRUE(s->Text);
    EXPECT_EQ(s->Text->size(), c.wantLength);
    EXPECT_EQ(*s->Text, c.text.substr(0, c.wantLength));
    EXPECT_EQ(s->Truncated, c.wantTruncated);
  }
}

// Both sampling paths cut here: a text cut for its sample is judged whole
// by the secret rule first, so a word past the cut still hides the literals
// before it; a text that fits goes as captured, for EXPLAIN (the sender
// hides it).
TEST(NewQuerySample, ACutTextIsJudgedWholeFirst) {
  struct Case {
    const char* what;
    std::string text;
    int64_t limit;
    std::string want;
    bool wantTruncated;
  };
  const Case cases[] = {
      {"the word past the cut, a literal across it: its placeholder would not fit",
       "SELECT 'aa' FROM t WHERE pwd = 'bb'", 16, "SELECT ", true},
      {"the word past the cut, a placeholder that fits", "SELECT 'aa' FROM t WHERE pwd = 'bb'", 17,
       "SELECT '<secret>'", true},
      {"no word: cut as it stands", "SELECT 'aa' FROM t WHERE x = 'bb'", 16, "SELECT 'aa' FROM", true},
      {"hidden, the text fits: whole, still truncated", "SELECT 'a long literal of forty bytes....' AS pwd", 30,
       "SELECT '<secret>' AS pwd", true},
      {"a URL password across the cut", "SELECT a FROM t WHERE u = mysql://u:hunter2@h", 40,
       "SELECT a FROM t WHERE u = mysql://u:", true},
      {"fits: as captured", "SELECT 'aa' FROM t WHERE pwd = 'bb'", 100, "SELECT 'aa' FROM t WHERE pwd = 'bb'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemEvent e;
    e.queryID = 7;
    e.text = c.text;
    SampleShape shape;
    shape.maxSampleLength = c.limit;
    auto s = NewQuerySample(e, Result(Result::kSample), shape);
    ASSERT_TRUE(s->Text);
    EXPECT_EQ(*s->Text, c.want);
    EXPECT_EQ(s->Truncated, c.wantTruncated);
  }
}

// A cut never splits a placeholder the agent put for what it hid, whoever
// hid the text (the slow-log parser, for a statement it cut at its bound;
// this cut, for one that may carry a secret; a source's cut length): one
// that would run past the limit is left out whole, and the part kept stays
// within the limit. Each case cuts at every byte of one placeholder.
TEST(NewQuerySample, ACutNeverSplitsAPlaceholder) {
  struct Case {
    const char* what;
    std::string text;
    bool eventCut;
    size_t sourceCut;
    std::string hidden;  // the text as the sample's cut reads it
    std::string_view placeholder;
    size_t at;  // where the placeholder starts in hidden
  };
  const std::string_view quoted = core::sqltext::kSecretPlaceholder;
  const std::string_view url = core::sqltext::kURLSecretPlaceholder;
  const std::string parserHid = "INSERT INTO t VALUES ('<secret>', '<secret>'), ('<secret>', '<secret>')";
  const std::string parserHidURL = "SELECT a FROM t WHERE u = mysql://u:<secret>@db1 AND b = '<secret>'";
  const Case cases[] = {
      {"hidden by its source, no secret word", parserHid, true, 0, parserHid, quoted, 22},
      {"hidden by its source, the same placeholder later", parserHid, true, 0, parserHid, quoted, 48},
      {"hidden by its source, a URL password", parserHidURL, true, 0, parserHidURL, url, 36},
      {"hidden here for a secret word", "INSERT INTO t (pwd) VALUES ('a long first literal', 'second literal')", false,
       0, "INSERT INTO t (pwd) VALUES ('<secret>', '<secret>')", quoted, 40},
      {"hidden here for a URL password", "SELECT a FROM t WHERE u = mysql://u:a-long-password@db1 AND b = 'c'",
       false, 0, "SELECT a FROM t WHERE u = mysql://u:<secret>@db1 AND b = '<secret>'", url, 36},
      {"hidden here for the source's cut", "SELECT 'first literal' AS a, 'second literal' AS b, 'thi...", false,
       1024, "SELECT '<secret>' AS a, '<secret>' AS b, '<secret>'", quoted, 24},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.hidden.substr(c.at, c.placeholder.size()), c.placeholder) << c.what;
    for (size_t into = 0; into <= c.placeholder.size(); ++into) {
      SCOPED_TRACE(std::string(c.what) + ", cut " + std::to_string(into) + " bytes into it");
      const size_t limit = c.at + into;
      ASSERT_GT(c.text.size(), limit);
      MemEvent e;
      e.queryID = 7;
      e.text = c.text;
      e.textCut = c.eventCut;
      SampleShape shape;
      shape.maxSampleLength = static_cast<int64_t>(limit);
      shape.sourceCutLength = c.sourceCut;
      auto s = NewQuerySample(e, Result(Result::kSample), shape);
      ASSERT_TRUE(s->Text);
      const size_t kept = into == c.placeholder.size() ? limit : c.at;
      EXPECT_EQ(*s->Text, c.hidden.substr(0, kept));
      EXPECT_LE(s->Text->size(), limit);
      EXPECT_TRUE(s->Truncated);
    }
  }
}

// A text whose end its source left out (the source's cut length or "..."
// shows it) may hold its secret word in that end: it is hidden whatever its
// words, and marked truncated. One the event says it cut comes hidden by its
// source as far as it has to be (the slow-log parser keeps what every
// reading reads alike of a statement whose end it could not tell): marked
// truncated, as given. A text that came whole keeps its literals.
TEST(NewQuerySample, ATextItsSourceCutIsHiddenWhateverItsWords) {
  struct Case {
    const char* what;
    std::string text;
    bool eventCut;
    size_t sourceCut;
    int64_t limit;
    std::string want;
    bool wantTruncated;
  };
  const std::string cutAtSource = "SELECT 'c1' AS a, 12 AS n, 'bbbb...";
  const Case cases[] = {
      {"the event says so", "SELECT 'c1' AS a, '<secret>'", true, 0, 100, "SELECT 'c1' AS a, '<secret>'", true},
      {"and over the limit, with no secret word", "SELECT 'c1' AS a, 12 AS n, '<secret>'", true, 0, 20,
       "SELECT 'c1' AS a, 12", true},
      {"and over the limit, with one", "SELECT 'c1' AS password, 12 AS n, '<secret>'", true, 0, 20,
       "SELECT '<secret>' AS", true},
      {"ends in the source's dots", cutAtSource, false, 1024, 100,
       "SELECT '<secret>' AS a, '<secret>' AS n, '<secret>'", true},
      {"the source's length", "SELECT 'c1' AS a", false, 16, 100, "SELECT '<secret>' AS a", true},
      {"whole: as captured", "SELECT 'c1' AS a", false, 1024, 100, "SELECT 'c1' AS a", false},
      {"dots, but the source never cuts", cutAtSource, false, 0, 100, cutAtSource, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemEvent e;
    e.queryID = 7;
    e.text = c.text;
    e.textCut = c.eventCut;
    SampleShape shape;
    shape.maxSampleLength = c.limit;
    shape.sourceCutLength = c.sourceCut;
    auto s = NewQuerySample(e, Result(Result::kSample), shape);
    ASSERT_TRUE(s->Text);
    EXPECT_EQ(*s->Text, c.want);
    EXPECT_EQ(s->Truncated, c.wantTruncated);
  }
}

TEST(NewQuerySample, CarriesTheEventsFieldsAndLeavesTheQueryEventOnesToTheCaller) {
  MemEvent e;
  e.queryID = 0x1234;
  e.database = "shop";
  e.user = "app";
  e.origin = "10.0.0.9";
  e.timestamp = std::chrono::system_clock::time_point(1700000000s + 900ms);
  e.duration = 1500us;
  e.error = "1062";
  e.warnings = 2;
  e.text = "INSERT INTO t VALUES (1)";
  e.applicationName = "shopfront";
  e.connectionId = "42";
  SampleShape shape;
  shape.hostID = 9;
  auto s = NewQuerySample(e, Result(Result::kSample), shape);
  EXPECT_EQ(s->Query, 0x1234u);
  EXPECT_EQ(s->Database, "shop");
  EXPECT_EQ(s->User, "app");
  EXPECT_EQ(s->Origin, "10.0.0.9");
  EXPECT_EQ(s->Host, 9u);
  EXPECT_EQ(s->Ts, 1700000000u);
  EXPECT_DOUBLE_EQ(s->Latency, 0.0015);
  EXPECT_EQ(s->SampleError, "1062");
  EXPECT_EQ(s->SampleWarnings, 2u);
  EXPECT_EQ(*s->Text, e.text);
  EXPECT_FALSE(s->Truncated);
  EXPECT_EQ(s->ApplicationName, "");
  EXPECT_EQ(s->ConnectionId, "");
}

}  // namespace
}  // namespace bw::dbagent
