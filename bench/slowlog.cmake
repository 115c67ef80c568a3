bw_bench(NAME slowlog SRCS ${CMAKE_CURRENT_SOURCE_DIR}/slowlog_bench.cc
         DEPS bw::bw_mysql_metrics_slowlog_parser bw::bw_mysql_metrics_collectors bw::dbagent bw::queries
              bw::metricagent bw::clock)
