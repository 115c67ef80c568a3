/*
 * Tests the sample path in three stages against fakes. tryGetSample takes one sample from a queue
 * and applies the settings: sampling off and the pattern filter drop it, the whitelist and textOff
 * withhold its text, and comments-only keeps just its comments, optionally only what a regexp
 * picks; it also reports whether the queue is open and worth draining. preProcessSecGwSamples
 * sends texts, plans and EXPLAIN messages to a gateway and puts the returned identifiers in their
 * place. SendQuerySamplesToAPI drains the queue on each tick, posts the batch, diverts it when a
 * gateway is set, masks secrets and logs a summary.
 */
#include "metricagent/samples.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "log/logtest/logtest.h"
#include "testing/fakeservices/fakeservices.h"

namespace bw::metricagent {
namespace {

using api_client::QuerySample;
namespace sg = security_gateway::client;

// An id the TextRules whitelist allows; under textOff it is the one case whose text is kept.
constexpr uint64_t kListed = 0x0123456789abcdefull;

// Text is optional so the tests can tell a missing text from an empty one; no other field is set.
QuerySample Sample(uint64_t id, std::optional<std::string> text, bool truncated = false) {
  QuerySample s;
  s.Query = id;
  s.Text = std::move(text);
  s.Truncated = truncated;
  return s;
}

// A pattern that New refuses fails the test and yields null, so the caller still gets a value.
std::shared_ptr<const queryagent::filter::pattern::PatternFilter> Patterns(const std::string& white,
                                                                             const std::string& black) {
  auto p = queryagent::filter::pattern::New(white, black);
  EXPECT_TRUE(p);
  return p ? *p : nullptr;
}

std::shared_ptr<const re2::RE2> Regexp(const std::string& expr) { return std::make_shared<const re2::RE2>(expr); }

// One sample through tryGetSample.
TakenSample Take(const QuerySample& in, const SampleSettings& settings) {
  // Capacity one holds exactly this sample, so the single tryGetSample call finds it and the queue
  // is still open.
  QuerySampleQueue q(1);
  EXPECT_TRUE(q.TrySend(std::make_shared<QuerySample>(in)));
  return tryGetSample(q, settings);
}

TEST(TryGetSample, TextRules) {
  sampleTextWhitelist whitelist;
  // kListed may keep its text and 7 is listed as not allowed; an id not listed at all, such as 2,
  // gets the same result as 7.
  whitelist.Set(kListed, true);
  whitelist.Set(7, false);

  SampleSettings textOff;
  textOff.textOff = true;
  textOff.textWhitelist = &whitelist;
  SampleSettings comments;
  comments.sampleCommentsOnly = true;
  // picked and pickedWhole copy comments, so they keep sampleCommentsOnly and add a regexp on top.
  SampleSettings picked = comments;
  picked.queryCommentRegexp = Regexp(R"(x=\d+)");
  SampleSettings pickedWhole = comments;
  // This pattern matches a whole comment with its delimiters, to check that the result is not
  // wrapped twice.
  pickedWhole.queryCommentRegexp = Regexp(R"(/\*.*\*/)");
  SampleSettings none;

  QuerySample withReason = Sample(1, "");
  // A reason the writer already set on an empty text is kept rather than replaced by text-empty.
  withReason.TextEmptyReason = "writer-reason";

  struct Case {
    const char* name;
    SampleSettings settings;
    QuerySample in;
    std::optional<std::string> text;
    std::string reason;
    bool truncated;
  } cases[] = {
      {"whitelisted keeps its text", textOff, Sample(kListed, "SELECT 1", true), "SELECT 1", "", true},
      {"text off", textOff, Sample(2, "SELECT 1", true), std::nullopt, "text-disabled", false},
      {"listed as not allowed", textOff, Sample(7, "SELECT 1"), std::nullopt, "text-disabled", false},
      {"text off wins over an empty text", textOff, Sample(2, ""), std::nullopt, "text-disabled", false},
      {"plain text stays", none, Sample(1, "SELECT 1", true), "SELECT 1", "", true},
      {"empty comment", none, Sample(1, "/**/", true), std::nullopt, "text-empty", false},
      {"empty text", none, Sample(1, ""), std::nullopt, "text-empty", false},
      {"no text", none, Sample(1, std::nullopt), std::nullopt, "text-empty", false},
      {"writer's reason stays", none, withReason, std::nullopt, "writer-reason", false},
      {"all comments", comments, Sample(1, "SELECT /*a*/ 1 /*b*/", true), "/* a b */", "", false},
      {"no comments", comments, Sample(1, "SELECT 1", true), std::nullopt, "comments-empty", false},
      {"picked part", picked, Sample(1, "SELECT /* app=1 x=12 */ 1", true), "/* x=12 */", "", false},
      {"no match", picked, Sample(1, "SELECT /* app=1 */ 1"), std::nullopt, "comments-mismatch", false},
      {"match already a comment", pickedWhole, Sample(1, "SELECT /*a*/ 1"), "/* a */", "", false},
  };
  for (const Case& c : cases) {
    TakenSample t = Take(c.in, c.settings);
    // No text rule drops a sample, and one was queued, so open and keepDraining hold in every
    // case.
    ASSERT_TRUE(t.sample) << c.name;
    EXPECT_TRUE(t.open) << c.name;
    EXPECT_TRUE(t.keepDraining) << c.name;
    EXPECT_EQ(t.sample->Text, c.text) << c.name;
    EXPECT_EQ(t.sample->TextEmptyReason, c.reason) << c.name;
    EXPECT_EQ(t.sample->Truncated, c.truncated) << c.name;
  }
}

TEST(TryGetSample, DropsAndQueueStates) {
  SampleSettings off;
  // Sampling off drops the sample, but the queue is still reported open and worth draining, so the
  // caller goes on emptying it.
  off.samplingOff = true;
  TakenSample t = Take(Sample(1, "SELECT 1"), off);
  EXPECT_FALSE(t.sample);
  EXPECT_TRUE(t.open);
  EXPECT_TRUE(t.keepDraining);

  SampleSettings filtered;
  // Empty whitelist and a case-insensitive blacklist on password: the matching query is dropped, a
  // plain one passes.
  filtered.queryPatternFilter = Patterns("", "(?i)password");
  t = Take(Sample(1, "SELECT password FROM users"), filtered);
  EXPECT_FALSE(t.sample);
  EXPECT_TRUE(t.keepDraining);
  EXPECT_TRUE(Take(Sample(1, "SELECT 1"), filtered).sample);

  // An open but empty queue gives nothing to take and no reason to keep draining.
  QuerySampleQueue q(2);
  t = tryGetSample(q, {});
  EXPECT_FALSE(t.sample);
  EXPECT_TRUE(t.open);
  EXPECT_FALSE(t.keepDraining);

  ASSERT_TRUE(q.TrySend(std::make_shared<QuerySample>(Sample(1, "x"))));
  q.Close();
  t = tryGetSample(q, {});  // what was queued before the close still comes
  EXPECT_TRUE(t.sample);
  EXPECT_TRUE(t.open);
  // Once the queued sample is gone, the closed queue reports closed.
  t = tryGetSample(q, {});
  EXPECT_FALSE(t.sample);
  EXPECT_FALSE(t.open);
  EXPECT_FALSE(t.keepDraining);
}

// Answers one identifier per sample unless told otherwise.
class FakeGateway : public sg::QueriesService {
 public:
  // Records every batch before anything else, so tests see what was sent even when the call fails.
  Result<api_client::ApiResponseWith<sg::SaveSamplesResponse>> SaveSamples(
      const std::vector<sg::QuerySample>& samples) override {
    calls.push_back(samples);
    if (fail) return Fail("connection refused");
    api_client::ApiResponseWith<sg::SaveSamplesResponse> r;
    r.status_code = 200;
    // One identifier per sample from "id0" upward, minus the last missing ones: two samples with
    // missing 1 get only "id0". Because the bound is written as i + missing, a missing larger than
    // the batch yields no identifiers instead of wrapping an unsigned subtraction.
    for (size_t i = 0; i + missing < samples.size(); i++) r.value.SampleIds.push_back("id" + std::to_string(i));
    return r;
  }
  std::vector<std::vector<sg::QuerySample>> calls;
  bool fail = false;
  size_t missing = 0;
};

class GatewayTest : public ::testing::Test {
 protected:
  std::shared_ptr<log::logtest::CaptureSink> sink_ =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs_{sink_, log::LogLevel::kInfo};
  FakeGateway gw_;
};

TEST_F(GatewayTest, DivertsTextsPlansAndExplainMessages) {
  QuerySample text = Sample(1, "SELECT 1");
  QuerySample planOnly = Sample(2, std::nullopt);
  planOnly.Plan = R"({"query_block": {"select_id": 1}})";
  QuerySample errorOnly = Sample(3, "");
  errorOnly.ExplainError = api_client::ExplainError{1146, "ER_NO_SUCH_TABLE", "Table 't' doesn't exist"};
  QuerySample badPlan = Sample(4, std::nullopt);
  badPlan.Plan = R"({"a":1} trailing)";
  QuerySample nothing = Sample(5, std::nullopt);
  nothing.Plan = "";
  std::vector<QuerySample> batch{text, planOnly, errorOnly, badPlan, nothing};

  // Of the five samples, only those with a text, a non-empty valid plan or an EXPLAIN message go
  // into the single call.
  preProcessSecGwSamples(batch, &gw_);

  ASSERT_EQ(gw_.calls.size(), 1u);
  const auto& sent = gw_.calls[0];
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Text, "SELECT 1");
  EXPECT_TRUE(sent[0].Plan.empty());
  // The plan is serialized again compactly: the spaces of the input are gone.
  EXPECT_EQ(sent[1].Plan.Text(), R"({"query_block":{"select_id":1}})");
  EXPECT_EQ(sent[2].PlanErrMsg, "Table 't' doesn't exist");

  // Each sent sample gets "BWSG:" plus its identifier as text, in the order sent, and loses its
  // plan or EXPLAIN error.
  EXPECT_EQ(batch[0].Text, "BWSG:id0");
  EXPECT_EQ(batch[1].Text, "BWSG:id1");
  EXPECT_FALSE(batch[1].Plan);
  EXPECT_EQ(batch[2].Text, "BWSG:id2");
  EXPECT_FALSE(batch[2].ExplainError);
  EXPECT_FALSE(batch[3].Text);  // a plan that is no JSON value goes nowhere
  EXPECT_FALSE(batch[3].Plan);
  EXPECT_FALSE(batch[4].Text);
  EXPECT_TRUE(batch[4].Plan);  // an empty plan is not diverted
  // A complete answer logs nothing.
  EXPECT_TRUE(sink_->Lines().empty());

  std::vector<QuerySample> untouched{Sample(1, "SELECT 1")};
  // Without a gateway service the batch is left unchanged.
  preProcessSecGwSamples(untouched, nullptr);
  EXPECT_EQ(untouched[0].Text, "SELECT 1");
}

TEST_F(GatewayTest, FailedOrShortAnswerLeavesTheBatchWithoutTexts) {
  // Two samples get one identifier back; a short answer withholds every text in the batch, not
  // only the unmatched one.
  gw_.missing = 1;
  std::vector<QuerySample> batch{Sample(1, "a"), Sample(2, "b")};
  preProcessSecGwSamples(batch, &gw_);
  EXPECT_FALSE(batch[0].Text);
  EXPECT_FALSE(batch[1].Text);
  // The line gives the samples sent and the identifiers received, here 2 and 1, and "<nil>" since
  // no error came back.
  EXPECT_EQ(sink_->Take(), (std::vector<std::string>{"SG SaveSamples failed [2/1]: <nil>"}));

  gw_.fail = true;
  batch = {Sample(1, "a")};
  preProcessSecGwSamples(batch, &gw_);
  EXPECT_FALSE(batch[0].Text);
  // A failed call reports 1 sent, 0 received and the error text.
  EXPECT_EQ(sink_->Take(), (std::vector<std::string>{"SG SaveSamples failed [1/0]: connection refused"}));
}

class SenderTest : public ::testing::Test {
 protected:
  void Queue(QuerySample s) { ASSERT_TRUE(samples_.TrySend(std::make_shared<QuerySample>(std::move(s)))); }
  // Puts n ticks in, closes the tick source and runs the sender to its end.
  void Run(int n, const SampleSettings& settings = {}) {
    // Ticks one second apart from clock zero; closing the source lets the sender return after the
    // last one.
    core::polytick::TickQueue ticks(n);
    for (int i = 0; i < n; i++) ASSERT_TRUE(ticks.TrySend(clock::TimePoint{} + std::chrono::seconds(i)));
    ticks.Close();
    SendQuerySamplesToAPI(samples_, ticks, *state_, settings, api_.Queries);
  }

  std::shared_ptr<log::logtest::CaptureSink> sink_ =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs_{sink_, log::LogLevel::kInfo};
  ::bw::testing::FakeServices api_;
  QuerySampleQueue samples_{256};
  // One check-in state per fixture, so a test sees the state left by all of its runs.
  std::shared_ptr<checkin::State> state_ = checkin::Start("sendQuerySamplesToAPI");
};

TEST_F(SenderTest, OneBatchPerTickAndOneSummaryPerMinute) {
  for (uint64_t id : {1, 2, 3}) Queue(Sample(id, "SELECT " + std::to_string(id)));
  // 120 ticks span two minutes of tick time; the three samples go out together on the first tick,
  // later ticks find the queue empty and post nothing, and one summary line is logged.
  Run(120);
  const auto sent = api_.SentSamples();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 3u);
  EXPECT_EQ(sent[0][2].Text, "SELECT 3");
  EXPECT_EQ(state_->Get(), "OK");
  EXPECT_EQ(sink_->LinesWith("query samples"), (std::vector<std::string>{"sent 3 query samples (1 bundles) to API"}));
}

TEST_F(SenderTest, SummaryAtTheEndAndNothingWithoutSamples) {
  // Thirty empty ticks post nothing and log no summary.
  Run(30);
  EXPECT_TRUE(api_.SentSamples().empty());
  EXPECT_TRUE(sink_->LinesWith("query samples").empty());

  Queue(Sample(1, "x"));
  // Five ticks are well short of a minute, yet the summary is written when the sender ends.
  Run(5);
  EXPECT_EQ(sink_->LinesWith("query samples"), (std::vector<std::string>{"sent 1 query samples (1 bundles) to API"}));
}

TEST_F(SenderTest, FailedBatchIsLostAndReported) {
  api_.SetReply(::bw::testing::FakeServices::kAddSamples, Fail("HTTP Status Code: 503 Service Unavailable"));
  Queue(Sample(1, "a"));
  Queue(Sample(2, "b"));
  // The two samples are posted once and not queued again; the check-in turns Error and no summary
  // line counts them.
  Run(3);
  EXPECT_EQ(api_.SentSamples().size(), 1u);  // tried once, never again
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_EQ(sink_->LinesWith("error sending"),
            (std::vector<std::string>{"error sending 2 samples to API: HTTP Status Code: 503 Service Unavailable"}));
  EXPECT_TRUE(sink_->LinesWith("query samples (").empty());
}

TEST_F(SenderTest, ClosedQueueEndsAfterSendingWhatWasDrained) {
  Queue(Sample(1, "a"));
  // The queue is closed before the sender starts while the tick source stays open, so only the
  // closed queue ends the run; the drained sample is still sent and summarized after the exit
  // message.
  samples_.Close();
  core::polytick::TickQueue ticks(1);
  ASSERT_TRUE(ticks.TrySend(clock::TimePoint{}));  // one tick; the source stays open
  SendQuerySamplesToAPI(samples_, ticks, *state_, {}, api_.Queries);
  ASSERT_EQ(api_.SentSamples().size(), 1u);
  EXPECT_EQ(sink_->Lines(), (std::vector<std::string>{"Samples channel closed, exiting SendQuerySamplesToAPI",
                                                      "sent 1 query samples (1 bundles) to API"}));
}

TEST_F(SenderTest, DivertedTextsReachTheAPIAsGatewayIdentifiers) {
  FakeGateway gw;
  SampleSettings settings;
  // A gateway in the settings makes the sender divert before posting, so the API sees only the
  // identifier.
  settings.securityGatewayQueries = &gw;
  Queue(Sample(1, "SELECT secret"));
  Run(1, settings);
  ASSERT_EQ(api_.SentSamples().size(), 1u);
  EXPECT_EQ(api_.SentSamples()[0][0].Text, "BWSG:id0");
  ASSERT_EQ(gw.calls.size(), 1u);
  EXPECT_EQ(gw.calls[0][0].Text, "SELECT secret");
}

// Neither the API nor the gateway gets a secret, in the text, the plan or
// the EXPLAIN message; the sample keeps its place, its truncation mark and
// everything else. Whether a sample may carry one is decided on the text as
// captured, also when the text rules then withhold it or keep only its
// comments.
TEST_F(SenderTest, SecretsLeaveNeitherForTheAPINorForTheGateway) {
  const std::string create = "CREATE USER 'mon'@'%' IDENTIFIED BY 'monitorpw'";
  const std::string hidden = "CREATE USER '<secret>'@'<secret>' IDENTIFIED BY '<secret>'";
  QuerySample planned = Sample(3, "SELECT id FROM users WHERE password = 'pw'");
  planned.Plan = R"({"query_block":{"attached_condition":"users.`password` = 'pw'"}})";
  const std::string hiddenPlan = R"({"query_block":{"attached_condition":"users.`password` = '<secret>'"}})";
  QuerySample failed = Sample(4, "SELECT id FROM users WHERE password = 'pw' LIMIT x");
  failed.ExplainError = api_client::ExplainError{1064, "1064", "near 'pw' LIMIT x' at line 1"};
  // The same four samples are queued for the API run and again for the gateway run.
  const auto queueAll = [&] {
    Queue(Sample(1, create));
    Queue(Sample(2, "CHANGE MASTER TO MASTER_PASSWORD='replpw', MASTER_HOST='h", true));
    Queue(planned);
    Queue(failed);
  };

  queueAll();
  Run(1);
  const auto batches = api_.SentSamples();
  ASSERT_EQ(batches.size(), 1u);
  const auto& sent = batches[0];
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].Text, hidden);
  // The unclosed quote at the end of the truncated text is masked too, and the truncation mark
  // stays.
  EXPECT_EQ(sent[1].Text, "CHANGE MASTER TO MASTER_PASSWORD='<secret>', MASTER_HOST='<secret>'");
  EXPECT_TRUE(sent[1].Truncated);
  EXPECT_EQ(sent[2].Text, "SELECT id FROM users WHERE password = '<secret>'");
  EXPECT_EQ(sent[2].Plan, hiddenPlan);
  ASSERT_TRUE(sent[3].ExplainError);
  // The message's span from the first quote to the last, 'pw' LIMIT x', becomes a single
  // '<secret>'.
  EXPECT_EQ(sent[3].ExplainError->Message, "near '<secret>' at line 1");

  FakeGateway gw;
  SampleSettings settings;
  settings.securityGatewayQueries = &gw;
  queueAll();
  Run(1, settings);
  // With a gateway set, the masked versions go to the gateway.
  ASSERT_EQ(gw.calls.size(), 1u);
  ASSERT_EQ(gw.calls[0].size(), 4u);
  EXPECT_EQ(gw.calls[0][0].Text, hidden);
  EXPECT_EQ(gw.calls[0][1].Text, "CHANGE MASTER TO MASTER_PASSWORD='<secret>', MASTER_HOST='<secret>'");
  EXPECT_EQ(gw.calls[0][2].Plan.Text(), hiddenPlan);
  EXPECT_EQ(gw.calls[0][3].PlanErrMsg, "near '<secret>' at line 1");

  SampleSettings textOff;
  textOff.textOff = true;
  Queue(planned);
  // The text is withheld under textOff, yet the plan still arrives, masked.
  Run(1, textOff);
  SampleSettings comments;
  comments.sampleCommentsOnly = true;
  // The comment kept under comments-only has its quoted 'x' replaced by '<secret>'.
  Queue(Sample(5, "/* 'x' */ SELECT 1 FROM t WHERE secret_col = 'pw'"));
  Run(1, comments);
  const auto later = api_.SentSamples();
  ASSERT_EQ(later.size(), 4u);  // after the API's and the gateway's
  ASSERT_EQ(later[2].size(), 1u);
  EXPECT_FALSE(later[2][0].Text);
  EXPECT_EQ(later[2][0].Plan, hiddenPlan);
  ASSERT_EQ(later[3].size(), 1u);
  ASSERT_TRUE(later[3][0].Text);
  EXPECT_NE(later[3][0].Text->find("'<secret>'"), std::string::npos) << *later[3][0].Text;
  EXPECT_EQ(later[3][0].Text->find("'x'"), std::string::npos) << *later[3][0].Text;
}

}  // namespace
}  // namespace bw::metricagent
