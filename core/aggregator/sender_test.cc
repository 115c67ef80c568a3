// The senders over clients the tests hold: message boundaries, the sent
// counter, failures and their log limits, pacing on a fake clock, and the
// closing steps.
#include "core/aggregator/sender.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chan/queue.h"
#include "chan/task.h"
#include "clock/clock.h"
#include "core/aggregator/client.h"
#include "core/aggregator/sender_internal.h"
#include "log/line_writer.h"
#include "log/logtest/logtest.h"
#include "testing/aggregator/decode.h"

namespace {

using namespace std::chrono_literals;
using bw::Error;
using bw::Status;
using bw::chan::Queue;
using bw::clock::FakeClock;
using bw::core::aggregator::Client;
using bw::core::aggregator::ExitQueue;
using bw::core::aggregator::SampleQueue;
using bw::core::aggregator::SendToAggregator;
using bw::core::aggregator::SentCounterName;
using bw::core::aggregator::TestClientCapture;
using bw::core::aggregator::WriteError;
using bw::core::telemetry::Sample;
using bw::core::ts::Ts;
using bw::log::LineWriter;
using bw::log::logtest::CaptureSink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace internal = bw::core::aggregator::internal;
namespace decode = bw::testing::aggregator;

constexpr char kAgent[] = "bw-mysql-metrics";
constexpr char kCounter[] = "agents.bw_mysql_metrics.metrics_sent.count";

// Keeps every write; fails the writes it is told to.
class RecordingClient final : public Client {
 public:
  explicit RecordingClient(bool packet = true, Queue<std::string>* notify = nullptr)
      : packet_(packet), notify_(notify) {}
  Status Close() override {
    ++closes;
    return {};
  }
  bool IsPacketOriented() const override { return packet_; }
  void Reset() override { ++resets; }
  bw::core::aggregator::BatchOutcome WriteBatch(std::span<const std::span<const std::byte>> messages) override {
    batches.push_back(messages.size());
    return Client::WriteBatch(messages);
  }
  tl::expected<size_t, WriteError> Write(std::span<const std::byte> bytes) override {
    std::string b(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (fail_next > 0) {
      --fail_next;
      return tl::unexpected(WriteError{0, Error("boom")});
    }
    if (short_next > 0) {
      --short_next;
      return bytes.size() - 1;
    }
    writes.push_back(b);
    if (notify_ != nullptr) notify_->TrySend(b);
    return bytes.size();
  }

  std::vector<std::string> writes;
  std::vector<size_t> batches;  // messages per WriteBatch
  int fail_next = 0;
  int short_next = 0;
  int resets = 0;
  int closes = 0;

 private:
  bool packet_;
  Queue<std::string>* notify_;
};

Sample sample(uint64_t host, uint32_t second, std::vector<std::pair<std::string, double>> points, char type = 'g') {
  Sample s;
  s.Host = host;
  s.Timestamp = Ts(second);
  for (auto& [n, v] : points) s.Add(n, v, static_cast<uint8_t>(type));
  return s;
}

std::vector<decode::Point> decodeAll(const std::vector<std::string>& msgs) {
  std::vector<decode::Point> out;
  for (const auto& m : msgs) {
    std::string err;
    auto d = decode::DecodeBinbuf(m, &err);
    EXPECT_TRUE(d) << err;
    if (!d) continue;
    EXPECT_EQ(d->length_field, m.size());
    out.insert(out.end(), d->points.begin(), d->points.end());
  }
  return out;
}

std::vector<std::string> names(const std::vector<decode::Point>& pts) {
  std::vector<std::string> out;
  for (const auto& p : pts) out.push_back(p.name);
  return out;
}

TEST(SentCounter, NameAndPoint) {
  EXPECT_EQ(SentCounterName(kAgent), kCounter);
  EXPECT_EQ(SentCounterName(""), "");
  Sample s = sample(1, 2, {{"a", 1}, {"b", 2}, {"c", 3}});
  internal::addSentCounter(s, kCounter);
  ASSERT_EQ(s.GetNumMetrics(), 4u);
  EXPECT_EQ(s.Get(kCounter).Value, 3);
  EXPECT_EQ(s.Get(kCounter).Type, 'c');
  Sample empty = sample(1, 2, {});
  internal::addSentCounter(empty, kCounter);
  EXPECT_EQ(empty.GetNumMetrics(), 0u);
  Sample unnamed = sample(1, 2, {{"a", 1}});
  internal::addSentCounter(unnamed, "");
  EXPECT_EQ(unnamed.GetNumMetrics(), 1u);
}

TEST(TextSender, LinesThroughTheTestClientAndTheClosingSteps) {
  SampleQueue samples(10);
  ExitQueue exits(1);
  samples.Send(sample(7, 100, {{"q.count", 3}, {"z", 0.5}}));
  samples.Send(sample(0, 100, {{"x", 2500}}, 't'));
  samples.Send(sample(7, 100, {}));  // no message, no counter
  samples.Close();
  FakeClock fake;
  SendToAggregator(samples, &exits, "STA_test_dummy", kAgent, nullptr, {.clock = &fake});
  EXPECT_EQ(TestClientCapture(),
            "7 agents.bw_mysql_metrics.metrics_sent.count 2 c\n7 q.count 3 g\n7 z 0.5 g\n"
            "agents.bw_mysql_metrics.metrics_sent.count 1 c\nx 2.5us t\n");
  EXPECT_EQ(exits.TryReceive(), 1);
}

TEST(TextSender, SplitsMessagesAtTheDatagramSizeWithoutSplittingLines) {
  // Lines of 100 bytes plus a newline: five make 505 bytes, the sixth brings
  // the buffer to 605 and ends the message without its newline.
  std::vector<std::pair<std::string, double>> pts;
  for (int i = 0; i < 13; ++i) pts.push_back({std::string(96, 'a' + i), 1});  // "name 1 g" = 100
  SampleQueue samples(10);
  samples.Send(sample(0, 100, pts));
  samples.Close();
  RecordingClient c;
  FakeClock fake;
  internal::sendText(c, samples, "", nullptr, fake, nullptr);
  ASSERT_EQ(c.writes.size(), 3u);
  EXPECT_EQ(c.writes[0].size(), 605u);
  EXPECT_EQ(c.writes[0].back(), 'g');
  EXPECT_EQ(c.writes[1].size(), 605u);
  EXPECT_EQ(c.writes[2].size(), 101u);
  EXPECT_EQ(c.writes[2].back(), '\n');
  std::string err;
  size_t lines = 0;
  for (const auto& w : c.writes) {
    auto m = decode::DecodeText(w, &err);
    ASSERT_TRUE(m) << err;
    lines += m->points.size();
  }
  EXPECT_EQ(lines, 13u);
}

TEST(TextSender, OnlyTheLastMessageFailureIsLoggedOncePerMinute) {
  auto sink = std::make_shared<CaptureSink>();
  LineWriter logger(sink);
  FakeClock fake;
  RecordingClient c;
  auto run = [&](int fails) {
    SampleQueue samples(10);
    samples.Send(sample(0, 100, {{"a", 1}}));
    samples.Close();
    c.fail_next = fails;
    internal::sendText(c, samples, "", &logger, fake, nullptr);
  };
  // The limit lives in one run of the sender: two failing samples in one run.
  SampleQueue samples(10);
  samples.Send(sample(0, 100, {{"a", 1}}));
  samples.Send(sample(0, 100, {{"b", 1}}));
  samples.Close();
  c.fail_next = 2;
  internal::sendText(c, samples, "", &logger, fake, nullptr);
  auto lines = sink->LinesWith("error sending message to aggregator: boom");
  EXPECT_EQ(lines.size(), 1u);
  run(1);  // a new run logs again
  EXPECT_EQ(sink->LinesWith("error sending message to aggregator: boom").size(), 2u);
}

TEST(TextSender, AStreamClientIsNotSupported) {
  RecordingClient c(false);
  SampleQueue samples(1);
  FakeClock fake;
  EXPECT_THROW(internal::sendText(c, samples, "", nullptr, fake, nullptr), std::logic_error);
}

TEST(BinbufWriter, AFailedOrShortWriteIsLoggedResetsAndTheRestStillGoes) {
  auto sink = std::make_shared<CaptureSink>();
  LineWriter logger(sink);
  FakeClock fake;
  RecordingClient c;
  internal::BinbufWriter w(c, 508, &logger, fake);
  // Three messages' worth: 16 + 2 * (10 + 200) = 436, a third does not fit.
  std::vector<std::pair<std::string, double>> pts;
  for (int i = 0; i < 5; ++i) pts.push_back({std::string(200, 'a' + i), i});
  c.fail_next = 1;
  w.WriteSample(sample(9, 100, pts));
  EXPECT_EQ(c.resets, 1);
  EXPECT_THAT(names(decodeAll(c.writes)), ElementsAre(std::string(200, 'c'), std::string(200, 'd'),
                                                     std::string(200, 'e')));
  EXPECT_THAT(sink->Lines(), ElementsAre(HasSubstr(
                                 "error sending tyx (2 obs 436 bytes) to aggregator: sent 0 bytes- boom")));
  c.short_next = 1;
  w.WriteSample(sample(9, 100, {{"a", 1}}));
  EXPECT_EQ(c.resets, 2);
  EXPECT_EQ(sink->Lines().size(), 1u);  // within the minute
  fake.Advance(61s);
  c.short_next = 1;
  w.WriteSample(sample(9, 100, {{"a", 1}}));
  EXPECT_THAT(sink->Lines().back(), HasSubstr("error sending tyx (1 obs 27 bytes) to aggregator: sent 26 bytes- <nil>"));
}

TEST(BinbufWriter, NamesBeyondTheLengthByteAreDroppedWithALimitedLogLine) {
  auto sink = std::make_shared<CaptureSink>();
  LineWriter logger(sink);
  FakeClock fake;
  RecordingClient c;
  internal::BinbufWriter w(c, 508, &logger, fake);
  w.WriteSample(sample(9, 100, {{"ok", 1}, {std::string(256, 'x'), 2}, {std::string(255, 'y'), 3}}));
  w.WriteSample(sample(9, 100, {{std::string(300, 'z'), 2}}));
  auto pts = decodeAll(c.writes);
  EXPECT_THAT(names(pts), ElementsAre("ok", std::string(255, 'y')));
  EXPECT_THAT(sink->Lines(),
              ElementsAre(HasSubstr("dropping 1 points whose names are longer than 255 bytes (longest 256 bytes")));
}

TEST(StreamSender, LargeMessagesAsTheSamplesCome) {
  RecordingClient c(false);
  SampleQueue samples(10);
  std::vector<std::pair<std::string, double>> pts;
  for (int i = 0; i < 40; ++i) pts.push_back({std::string(200, ' ' + i), i});
  samples.Send(sample(3, 100, pts));
  samples.Close();
  FakeClock fake;
  internal::sendTyxsStream(c, samples, kCounter, nullptr, fake, nullptr);
  // 41 observations of 210 bytes and one of 10 + 42: 36 fit in 7735 bytes.
  ASSERT_EQ(c.writes.size(), 2u);
  EXPECT_LE(c.writes[0].size(), 7735u);
  EXPECT_GT(c.writes[0].size(), 508u);
  auto got = decodeAll(c.writes);
  EXPECT_EQ(got.size(), 41u);
}

// The packet loop on a fake clock. A sample of an earlier second is written
// at once, so its write tells the test that everything sent before it has
// been handled.
class PacketLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    task_ = bw::chan::Go("sendTyxs", [this](const bw::chan::Signal& stop) {
      internal::sendTyxsPacket(client_, samples_, kCounter, nullptr, fake_, &stop, 10ms);
      done_.Fire();
    });
    fake_.WaitForSleepers(1);
    fake_.Advance(10ms);  // the start delay; the first tick is due at 39 ms
  }
  void TearDown() override {
    samples_.Close();
    task_.Join();
  }

  // Sends s, then a barrier, and returns the names written before the barrier.
  std::vector<std::string> SendAndSettle(Sample s) {
    samples_.Send(std::move(s));
    samples_.Send(sample(1, sec_ - 1, {{"barrier", 0}}));
    return Drain();
  }
  // Names written up to the next barrier (or to the end of the writes once
  // they are closed), barrier excluded.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    for (;;) {
      auto w = writes_.Receive();
      if (!w) return out;
      for (auto& n : names(decodeAll({*w}))) {
        if (n == "barrier") return out;
        if (n != kCounter) out.push_back(n);
      }
    }
  }
  // While the sender holds samples it sleeps on the clock until its next
  // tick: advances by d, then returns what was written in that time.
  std::vector<std::string> TickAndSettle(std::chrono::nanoseconds d) {
    fake_.WaitForSleepers(1);
    fake_.Advance(d);
    return SendAndSettle(Sample());  // an empty sample writes nothing
  }
  // While it holds nothing it waits for samples alone: no tick wakes it.
  std::vector<std::string> IdleAndSettle(std::chrono::nanoseconds d) {
    EXPECT_EQ(fake_.Sleepers(), 0u) << "a sender holding nothing sleeps on the clock";
    fake_.Advance(d);
    return SendAndSettle(Sample());
  }

  FakeClock fake_;
  const uint32_t sec_ = bw::core::ts::FromTime(FakeClock::kDefaultStart).Seconds();
  SampleQueue samples_{400};
  Queue<std::string> writes_{1000};
  RecordingClient client_{true, &writes_};
  bw::chan::Signal done_;
  bw::chan::Task task_;
};

TEST_F(PacketLoopTest, HoldsTheSecondAndReleasesItOnTicks) {
  EXPECT_THAT(SendAndSettle(sample(1, sec_, {{"a", 1}})), IsEmpty());
  EXPECT_THAT(SendAndSettle(sample(1, sec_, {{"b", 1}})), IsEmpty());
  EXPECT_THAT(TickAndSettle(28ms), IsEmpty());  // 38 ms: no tick yet
  EXPECT_THAT(TickAndSettle(1ms), ElementsAre("a"));  // 39 ms: budget 0, one sample
  EXPECT_THAT(TickAndSettle(29ms), ElementsAre("b"));
  // The next second: samples arriving after 725 ms go at once.
  EXPECT_THAT(IdleAndSettle(1s), IsEmpty());
  EXPECT_THAT(SendAndSettle(sample(1, sec_ + 1, {{"c", 1}})), IsEmpty());
  EXPECT_THAT(TickAndSettle(700ms), ElementsAre("c"));
  EXPECT_THAT(SendAndSettle(sample(1, sec_ + 1, {{"d", 1}})), ElementsAre("d"));
}

// The end of a window the sender slept through still starts its count
// afresh: the next second's ticks are not held back by the last one's.
TEST_F(PacketLoopTest, AWindowSleptThroughStillEndsTheCount) {
  std::vector<std::pair<std::string, double>> fifty;
  for (int i = 0; i < 50; ++i) fifty.emplace_back("a" + std::to_string(i), i);
  EXPECT_THAT(SendAndSettle(sample(1, sec_, fifty)), IsEmpty());
  EXPECT_EQ(TickAndSettle(29ms).size(), 50u);  // 39 ms: one sample of 50 points (51 with the counter)
  EXPECT_THAT(IdleAndSettle(962ms), IsEmpty());  // 1.001 s; ticks at 10 ms + 29 ms * k
  EXPECT_THAT(SendAndSettle(sample(1, sec_ + 1, {{"b", 1}})), IsEmpty());
  EXPECT_THAT(SendAndSettle(sample(1, sec_ + 1, {{"c", 1}})), IsEmpty());
  // 1.025 s does nothing (25 ms into the second); at 1.054 s the budget is
  // 3 points, so both go. A count carried over (51) would let only b go.
  EXPECT_THAT(TickAndSettle(53ms), ElementsAre("b", "c"));
}

// What one tick releases leaves in one batch: a sample of many points is
// many datagrams, written by one call.
TEST_F(PacketLoopTest, OneBatchPerTick) {
  std::vector<std::pair<std::string, double>> many;
  for (int i = 0; i < 100; ++i) many.emplace_back("mysql.status.some_long_counter_name_" + std::to_string(i), i);
  EXPECT_THAT(SendAndSettle(sample(1, sec_, many)), IsEmpty());
  client_.batches.clear();
  EXPECT_EQ(TickAndSettle(29ms).size(), 100u);
  ASSERT_GE(client_.batches.size(), 1u);
  EXPECT_GT(client_.batches[0], 5u);
  EXPECT_EQ(client_.batches[0], client_.writes.size() - 2);  // all but the two barriers before it
}

TEST_F(PacketLoopTest, CloseWritesWhatIsPendingAndEnds) {
  EXPECT_THAT(SendAndSettle(sample(1, sec_, {{"a", 1}})), IsEmpty());
  samples_.Close();
  done_.Wait();
  writes_.Close();
  EXPECT_THAT(Drain(), ElementsAre("a"));
}

TEST_F(PacketLoopTest, StopWritesWhatIsPendingAndEnds) {
  EXPECT_THAT(SendAndSettle(sample(1, sec_, {{"a", 1}})), IsEmpty());
  task_.RequestStop();
  done_.Wait();
  writes_.Close();
  EXPECT_THAT(Drain(), ElementsAre("a"));
}

TEST(SenderExit, TheTokenIsPutWithoutWaitingAlsoAfterAFailure) {
  ExitQueue exits(1);
  ASSERT_TRUE(exits.TrySend(1));  // an earlier run's token is still there
  SampleQueue samples(10);
  samples.Send(sample(0, 100, {{"x", 1}}, 'q'));  // a type the text form lacks
  samples.Close();
  FakeClock fake;
  EXPECT_THROW(SendToAggregator(samples, &exits, "STA_test_dummy", kAgent, nullptr, {.clock = &fake}),
               std::logic_error);
  EXPECT_EQ(exits.Size(), 1u);
  EXPECT_EQ(exits.TryReceive(), 1);
}

TEST(SenderExit, AClientThatCannotBeMadeIsFatalThroughTheLogger) {
  auto sink = std::make_shared<CaptureSink>();
  LineWriter logger(sink);
  bw::log::logtest::ExitScope exits_scope;
  SampleQueue samples(1);
  ExitQueue exits(1);
  FakeClock fake;
  try {
    bw::core::aggregator::SendTyxsToAggregator(samples, &exits, "127.0.0.1:notaport", kAgent, &logger,
                                               {.clock = &fake});
    FAIL() << "returned";
  } catch (const bw::log::logtest::ExitCalled& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_THAT(sink->Lines(), ElementsAre(HasSubstr("unable to create client for 127.0.0.1:notaport : ")));
  EXPECT_EQ(exits.TryReceive(), 1);
  EXPECT_THROW(SendToAggregator(samples, nullptr, "127.0.0.1:notaport", kAgent, nullptr, {.clock = &fake}),
               std::runtime_error);
}

}  // namespace
