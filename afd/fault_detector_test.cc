/*
 * Tests the registry's episode bookkeeping with a scripted detector whose severities are fixed per
 * observation, so each begun and ended event can be predicted. Further tests cover spec parsing in
 * Register, a real pile-up detector, and ForwardFaults against an open and a full queue, with log
 * lines checked through a capture sink.
 */
#include "afd/fault_detector.h"

#include <deque>

#include <gtest/gtest.h>

#include "log/logtest/logtest.h"

namespace bw::afd {
namespace {

// Reports the scripted severities, one per observation (0: no fault).
class Scripted final : public detector::Detector {
 public:
  explicit Scripted(std::deque<double> severities) : severities_(std::move(severities)) {}
  // Once its script runs out it reports no fault, so extra observations end any open episode.
  std::optional<Fault> Update(double, double) override {
    double s = 0;
    if (!severities_.empty()) {
      s = severities_.front();
      severities_.pop_front();
    }
    if (s == 0) return std::nullopt;
    return Fault{"stall", 0, s, "diag"};
  }

 private:
  std::deque<double> severities_;
};

TEST(FaultDetectorTest, ConsecutiveFaultsMakeOneEpisode) {
  FaultDetector fd;
  // Script 0, 7, 9, 8, 0: an episode begins at ts 101, lasts three observations and peaks at 9.
  fd.RegisterDetector("stall", std::make_unique<Scripted>(std::deque<double>{0, 7, 9, 8, 0}));
  EXPECT_FALSE(fd.AddObservation(1, 1, core::ts::Ts(100)));
  EXPECT_TRUE(fd.UnrecordedFaults().empty());

  EXPECT_TRUE(fd.AddObservation(1, 1, core::ts::Ts(101)));  // k
  auto begun = fd.UnrecordedFaults();
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_EQ(begun[0]->Start, 101u);
  EXPECT_EQ(begun[0]->Duration, 1);
  EXPECT_EQ(begun[0]->Score, 7);
  EXPECT_EQ(begun[0]->Category, "stall");
  // The UUID comes from core::uuid::Rand; the test checks only its length.
  EXPECT_EQ(begun[0]->UUID.size(), 32u);
  EXPECT_TRUE(begun[0]->Type.empty());  // the caller decorates
  EXPECT_TRUE(fd.UnrecordedFaults().empty());

  EXPECT_TRUE(fd.AddObservation(1, 1, core::ts::Ts(102)));
  EXPECT_TRUE(fd.AddObservation(1, 1, core::ts::Ts(103)));
  EXPECT_TRUE(fd.UnrecordedFaults().empty());
  EXPECT_TRUE(fd.EndedFaults().empty());

  EXPECT_FALSE(fd.AddObservation(1, 1, core::ts::Ts(104)));  // k + 3
  auto ended = fd.EndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], begun[0]);  // the same episode's event
  EXPECT_EQ(ended[0]->Start, 101u);
  EXPECT_EQ(ended[0]->Duration, 3);
  EXPECT_EQ(ended[0]->Score, 9);
  EXPECT_TRUE(fd.EndedFaults().empty());
}

TEST(FaultDetectorTest, UndrainedListsKeepTheMostRecentFifteen) {
  FaultDetector fd;
  std::deque<double> script;
  // Alternating 7 and 0 makes 20 one-observation episodes; the i-th starts at ts 1000 + 2(i - 1)
  // and ends on the next observation.
  for (int i = 0; i < 20; ++i) {
    script.push_back(7);
    script.push_back(0);
  }
  fd.RegisterDetector("stall", std::make_unique<Scripted>(script));
  for (uint32_t i = 0; i < 40; ++i) fd.AddObservation(1, 1, core::ts::Ts(1000 + i));
  // Both drains happen before the loop body runs; each list received 20 events and kept the last
  // 15.
  for (auto list : {fd.UnrecordedFaults(), fd.EndedFaults()}) {
    ASSERT_EQ(list.size(), 15u);
    EXPECT_EQ(list.front()->Start, 1010u);  // episodes 6 to 20
    EXPECT_EQ(list.back()->Start, 1038u);
  }
}

TEST(FaultDetectorTest, EachDetectorHasItsOwnEpisodes) {
  FaultDetector fd;
  fd.RegisterDetector("stall", std::make_unique<Scripted>(std::deque<double>{5, 5, 0}));
  fd.RegisterDetector("pile-up", std::make_unique<Scripted>(std::deque<double>{0, 12, 12}));
  // Observation 1 begins the stall episode and observation 2 the pile-up one. Observation 3 ends
  // stall with duration 2 while pile-up stays open, so the begun list has stall first.
  EXPECT_TRUE(fd.AddObservation(0, 0, core::ts::Ts(1)));
  EXPECT_TRUE(fd.AddObservation(0, 0, core::ts::Ts(2)));
  EXPECT_TRUE(fd.AddObservation(0, 0, core::ts::Ts(3)));
  auto begun = fd.UnrecordedFaults();
  ASSERT_EQ(begun.size(), 2u);
  EXPECT_EQ(begun[0]->Category, "stall");
  EXPECT_EQ(begun[1]->Category, "pile-up");
  auto ended = fd.EndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]->Category, "stall");
  EXPECT_EQ(ended[0]->Duration, 2);
}

TEST(FaultDetectorTest, RegisterSpecs) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"stall"}));
  // The bad spec fails the whole call, and Names below shows that the earlier "stall" registration
  // survives.
  auto bad = fd.Register({"stall", "bogus"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "afd: unknown detector \"bogus\"");
  EXPECT_EQ(fd.Names(), std::vector<std::string>{"stall"});

  EXPECT_TRUE(fd.Register({"stall:disk", "pile-up:x"}));
  // Names follow map order, so "pile-up:x" sorts before "stall:disk".
  EXPECT_EQ(fd.Names(), (std::vector<std::string>{"pile-up:x", "stall:disk"}));
  EXPECT_TRUE(fd.Register({"stall:anything"}));

  // "stall:disk:x" has two colons and becomes a whole unknown name; "" and ":stall" both leave an
  // empty name, and "pileup" is unknown.
  for (const char* spec : {"stall:disk:x", "", "pileup", ":stall"}) {
    auto r = fd.Register({spec});
    ASSERT_FALSE(r) << spec;
    EXPECT_EQ(r.error().Text(), std::string("afd: unknown detector \"") + spec + "\"");
  }
  EXPECT_EQ(fd.Names(), std::vector<std::string>{"stall:anything"});
}

TEST(FaultDetectorTest, RegisteredPileUpDetectorReportsItsEpisodes) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"pile-up"}));
  // The test expects a steady concurrency of 150 to stay silent for 59 observations and to fault
  // on the 60th with score 15.
  for (uint32_t i = 1; i < 60; ++i) ASSERT_FALSE(fd.AddObservation(0, 150, core::ts::Ts(i)));
  EXPECT_TRUE(fd.AddObservation(0, 150, core::ts::Ts(60)));
  auto begun = fd.UnrecordedFaults();
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_EQ(begun[0]->Category, "pile-up");
  EXPECT_EQ(begun[0]->Score, 15);
  EXPECT_EQ(begun[0]->Start, 60u);
}

std::vector<EventPtr> events(int n) {
  std::vector<EventPtr> out;
  for (int i = 0; i < n; ++i) {
    auto e = std::make_shared<api_client::Event>();
    e->UUID = "uuid" + std::to_string(i);
    e->Duration = 1;
    e->Score = 7;
    out.push_back(e);
  }
  return out;
}

TEST(FaultDetectorTest, ForwardDecoratesAndSendsCopies) {
  EventQueue q(5);
  auto es = events(2);
  EXPECT_TRUE(FaultDetector::ForwardFaults(es, q, "tracker", [](api_client::Event& e) { e.Type = "decorated"; }));
  EXPECT_EQ(es[0]->Type, "decorated");  // decorated in place
  ASSERT_EQ(q.Size(), 2u);
  // Copies come out in send order; the second, uuid1, carries the decoration made in place.
  EXPECT_EQ(q.TryReceive()->UUID, "uuid0");
  EXPECT_EQ(q.TryReceive()->Type, "decorated");
  // With no events the call returns true at once, so the null decorate is never called.
  EXPECT_TRUE(FaultDetector::ForwardFaults({}, q, "tracker", nullptr));
}

TEST(FaultDetectorTest, ForwardToAFullQueueGivesUpWithinTheBudget) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  EventQueue q(1);
  // Filling the queue first makes each of the five sends wait its 100 ms share of the 500 ms
  // budget and then fail.
  ASSERT_TRUE(q.TrySend(api_client::Event{}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FaultDetector::ForwardFaults(events(5), q, "tracker", nullptr));
  // Five waits of 100 ms each; no upper bound asserted (a loaded machine may be slow).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{
                               "unable to send fault event uuid0 to tracker",
                               "unable to send fault event uuid1 to tracker",
                               "unable to send fault event uuid2 to tracker",
                               "unable to send fault event uuid3 to tracker",
                               "unable to send fault event uuid4 to tracker",
                           }));
}

}  // namespace
}  // namespace bw::afd
