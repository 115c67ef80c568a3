/*
 * Table test of how INNODB_METRICS rows map to metric names and point types.
 */
#include "bw-mysql-metrics/collectors/innodb_metrics.h"

#include <gtest/gtest.h>

namespace bw::bw_mysql_metrics::collectors {
namespace {

// Rows as MySQL 8.0 and MariaDB 10.11 list them (NAME, TYPE).
TEST(InnodbMetrics, NamesAndTypesOfRows) {
  // want is compared with InnodbMetricType's result, so 'd' and 'g' stand for the derive and gauge
  // types the function returns.
  struct Case {
    const char* name;
    const char* type;
    const char* metric;
    uint8_t want;
  } cases[] = {
      {"lock_deadlocks", "counter", "mysql.status.i_s_innodb_metrics.lock_deadlocks", 'd'},
      {"buffer_pool_size", "value", "mysql.status.i_s_innodb_metrics.buffer_pool_size", 'g'},
      {"trx_rseg_history_len", "VALUE", "mysql.status.i_s_innodb_metrics.trx_rseg_history_len", 'g'},
      {"log_lsn_current", "status_counter", "mysql.status.i_s_innodb_metrics.log_lsn_current", 'd'},
      {"Buffer-Pool Reads", "set_owner", "mysql.status.i_s_innodb_metrics.buffer_pool_reads", 'd'},
      {"adaptive_hash_searches", "values", "mysql.status.i_s_innodb_metrics.adaptive_hash_searches", 'd'},
  };
  // Covers an upper-case "VALUE", which is a gauge, and "values", which is a derive. It also shows
  // a NAME with capitals, a space and a dash coming out lower-cased with underscores.
  for (const Case& c : cases) {
    EXPECT_EQ(InnodbMetricName(c.name), c.metric) << c.name;
    EXPECT_EQ(InnodbMetricType(c.type), c.want) << c.type;
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
