/*
 * Feeds CollectQuerySamples a scripted RecordSource of serialized samples, whose per-record hooks
 * let a test inspect the check-in status and the queue between two records, while logs are
 * captured as text at info level.
 */
#include "metricagent/collect_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api-client/records_stream.h"
#include "checkin/checkin_internal.h"
#include "log/logtest/logtest.h"
#include "recordstream/writer.h"

namespace bw::metricagent {
namespace {

api_client::QuerySample Sample(uint64_t id, std::string text) {
  api_client::QuerySample s;
  s.Query = id;
  s.Text = std::move(text);
  s.Database = "shop";
  return s;
}

// A peer's byte stream served record by record: a read never goes past the
// end of the record being read, and before the first byte of record k the
// hook for k runs, so a test acts between two records.
class RecordSource final : public recordstream::Source {
 public:
  // ends_ holds the cumulative byte offset after each record: records of 10, 12 and 9 bytes give
  // 10, 22 and 31.
  explicit RecordSource(const std::vector<api_client::QuerySample>& samples) {
    recordstream::StringSink sink;
    recordstream::Writer w(sink);
    for (const auto& s : samples) {
      EXPECT_TRUE(api_client::WriteQuerySample(w, s));
      ends_.push_back(sink.Data().size());
    }
    data_ = sink.Data();
  }
  // The whole raw string is one record, so only hook 0 can run.
  explicit RecordSource(std::string raw) : data_(std::move(raw)) { ends_.push_back(data_.size()); }

  std::map<size_t, std::function<void()>> hooks;  // by record number, from 0

  // Returns 0 at the end, which the reader sees as EOF. Record k is the first whose end lies past
  // pos_, and its hook runs only when pos_ sits at its first byte. With ends 10 and 22, pos_ 10
  // gives k 1, runs hook 1 and caps n at 12.
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size()) return size_t{0};
    const size_t k = std::upper_bound(ends_.begin(), ends_.end(), pos_) - ends_.begin();
    const size_t start = k == 0 ? 0 : ends_[k - 1];
    if (pos_ == start) {
      if (auto it = hooks.find(k); it != hooks.end()) it->second();
    }
    n = std::min(n, ends_[k] - pos_);
    data_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::vector<size_t> ends_;
  size_t pos_ = 0;
};

class CollectTest : public ::testing::Test {
 protected:
  std::string Status() { return checkin::internal::Table()[kCollectQuerySamplesName].Status; }

  std::shared_ptr<log::logtest::CaptureSink> sink_ =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs_{sink_, log::LogLevel::kInfo};
};

// A queue of one: sample 1 fills it and samples 2 and 3 are dropped; the hook before record 3
// drains sample 1, so sample 4 queues and closes a run of two drops.
TEST_F(CollectTest, AFullQueueDropsSamplesAndSaysHowMany) {
  QuerySampleQueue out(1);
  RecordSource peer({Sample(1, "a"), Sample(2, "b"), Sample(3, "c"), Sample(4, "d")});
  // Runs before sample 2 is read, when only sample 1 has been queued.
  peer.hooks[1] = [&] { EXPECT_EQ(Status(), "OK"); };
  // By now samples 2 and 3 have been dropped, so the last status is Error; draining sample 1 here
  // makes room for sample 4.
  peer.hooks[3] = [&] {
    EXPECT_EQ(Status(), "Error");
    auto first = out.TryReceive();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->Query, 1u);
  };
  CollectQuerySamples(peer, out, false, false);

  auto last = out.TryReceive();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)->Query, 4u);
  EXPECT_EQ((*last)->Text, "d");
  EXPECT_EQ((*last)->Database, "shop");
  EXPECT_EQ(sink_->Lines(), (std::vector<std::string>{
                                "collectQuerySamples: cannot queue sample",
                                "collectQuerySamples: queued sample successfully after discarding 2",
                                "error reading sample: EOF",
                            }));
  EXPECT_EQ(Status(), "Exited");  // after the read error
}

// Both the garbage bytes and a 4096-byte text over the 1024-byte limit fail the first read, so
// nothing is queued and only the read error is logged.
TEST_F(CollectTest, BadOrOversizedMessagesEndTheConnection) {
  struct Case {
    const char* name;
    RecordSource peer;
    recordstream::Limits limits;
  } cases[] = {
      {"garbage", RecordSource(std::string("\xff\xff\xff\xff not a record stream")), {}},
      {"oversized", RecordSource({Sample(1, std::string(4096, 'x'))}), {.maxMessageBytes = 1024}},
  };
  for (Case& c : cases) {
    QuerySampleQueue out(4);
    CollectQuerySamples(c.peer, out, false, false, c.limits);
    EXPECT_FALSE(out.TryReceive()) << c.name;
    const auto lines = sink_->Take();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with("error reading sample: recordstream: ")) << lines[0];
    EXPECT_EQ(Status(), "Exited") << c.name;
  }
}

// The same queue serves both runs, so a size of 2 shows that only the blocking run queued
// anything.
TEST_F(CollectTest, SamplingOffDropsAndBlockingWaits) {
  QuerySampleQueue out(4);
  RecordSource off({Sample(1, "a"), Sample(2, "b")});
  CollectQuerySamples(off, out, false, true);
  EXPECT_EQ(out.Size(), 0u);

  RecordSource on({Sample(1, "a"), Sample(2, "b")});
  CollectQuerySamples(on, out, true, false);
  EXPECT_EQ(out.Size(), 2u);
}

// The cut sample loses every literal, number and comment body but keeps its Truncated flag; the
// whole one keeps the same literals untouched.
TEST_F(CollectTest, ATextTheSiblingCutLosesItsLiteralsAWholeOneKeepsThem) {
  api_client::QuerySample cut = Sample(1, "SELECT 'c' AS a, 42 AS b /* note */, 'x' AS pass");
  cut.Truncated = true;
  QuerySampleQueue out(4);
  RecordSource peer({cut, Sample(2, "SELECT 'c' AS a, 42 AS b")});
  CollectQuerySamples(peer, out, true, false);

  auto first = out.TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Text, "SELECT '<secret>' AS a, '<secret>' AS b /* '<secret>' */, '<secret>' AS pass");
  EXPECT_TRUE((*first)->Truncated);
  auto second = out.TryReceive();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->Text, "SELECT 'c' AS a, 42 AS b");
}

}  // namespace
}  // namespace bw::metricagent
