bw_bench(NAME table_sizes SRCS ${CMAKE_CURRENT_SOURCE_DIR}/table_sizes_bench.cc
         DEPS bw::bw_mysql_metrics_collectors bw::testing_mariadb)
