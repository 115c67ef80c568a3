bw_bench(NAME server_lookup SRCS ${CMAKE_CURRENT_SOURCE_DIR}/server_lookup_bench.cc
         DEPS bw::bw_mysql_metrics_explain bw::testing_mariadb)
