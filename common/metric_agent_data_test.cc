/*
 * Checks the connection-details text, a queue round trip, and that the stream form matches fixed
 * bytes in both directions.
 */
#include "common/metric_agent_data.h"

#include <gtest/gtest.h>

#include <string>

#include "recordstream/io.h"

namespace bw::common {
namespace {

TEST(EncodeMetricAgentConninfoTest, Table) {
  struct Case {
    const char* connId;
    const char* host;
    const char* user;
    const char* db;
    uint64_t queryId;
    uint32_t runTime;
    const char* value;
  };
  // The third case uses the largest uint64_t and uint32_t. The last case shows that a line feed
  // inside user is not escaped, so the fields cannot be split back apart from Value alone.
  const Case cases[] = {
      {"4711", "10.0.0.7", "app", "shop", 123, 5, "4711\napp\nshop\n123\n5"},
      {"1", "h", "", "", 0, 0, "1\n\n\n0\n0"},
      {"9", "[::1]:3306", "u", "d", 18446744073709551615ULL, 4294967295U,
       "9\nu\nd\n18446744073709551615\n4294967295"},
      {"", "", "a\nb", "", 7, 1, "\na\nb\n\n7\n1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    MetricAgentData d = EncodeMetricAgentConninfo(c.connId, c.host, c.user, c.db, c.queryId, c.runTime);
    EXPECT_EQ(d.Type, 2u);
    EXPECT_EQ(d.Name, c.host);
    EXPECT_EQ(d.Value, c.value);
  }
}

TEST(MetricAgentDataQueueTest, CarriesRecords) {
  // Capacity 2; after Close the queued record is still delivered, then Receive reports none.
  MetricAgentDataQueue q(2);
  ASSERT_TRUE(q.TrySend({kMetricAgentDataVariable, "sql_mode", "ANSI"}));
  q.Close();
  auto got = q.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (MetricAgentData{1, "sql_mode", "ANSI"}));
  EXPECT_FALSE(q.Receive().has_value());
}

// The type description and two records exactly as the sniffer's own decoder
// expects them (written by its encoder from the same records).
TEST(MetricAgentDataStreamTest, GoldenBytes) {
  static const char kHex[] =
      "39ff810301010f4d65747269634167656e744461746101ff8200010301045479706501060001044e616d65010c00010556616c"
      "7565010c00000015ff820101010873716c5f6d6f64650104414e534900"
      "0bff82010201016801017600";
  std::string golden;
  // Turns each pair of hex digits into one byte; sizeof kHex - 1 leaves out the terminating NUL.
  for (std::size_t i = 0; i + 1 < sizeof kHex - 1; i += 2) {
    golden.push_back(static_cast<char>(std::stoi(std::string(kHex + i, 2), nullptr, 16)));
  }
  recordstream::StringSink sink;
  recordstream::Writer w(sink);
  ASSERT_TRUE(WriteMetricAgentData(w, {1, "sql_mode", "ANSI"}));
  ASSERT_TRUE(WriteMetricAgentData(w, {2, "h", "v"}));
  EXPECT_EQ(sink.Data(), golden);

  recordstream::StringSource src(golden);
  recordstream::Reader r(src);
  auto a = ReadMetricAgentData(r);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, (MetricAgentData{1, "sql_mode", "ANSI"}));
  auto b = ReadMetricAgentData(r);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (MetricAgentData{2, "h", "v"}));
  // After the two records the reader reports EOF rather than a decode error.
  EXPECT_TRUE(ReadMetricAgentData(r).error().Is(errors::kEOF));
}

}  // namespace
}  // namespace bw::common
