#include "common/metric_agent_data.h"

#include <gtest/gtest.h>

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
  MetricAgentDataQueue q(2);
  ASSERT_TRUE(q.TrySend({kMetricAgentDataVariable, "sql_mode", "ANSI"}));
  q.Close();
  auto got = q.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (MetricAgentData{1, "sql_mode", "ANSI"}));
  EXPECT_FALSE(q.Receive().has_value());
}

}  // namespace
}  // namespace bw::common
