bw_bench(NAME tables SRCS ${CMAKE_CURRENT_SOURCE_DIR}/tables_bench.cc
         DEPS bw::bw_mysql_metrics_collectors bw::testing_mariadb)
