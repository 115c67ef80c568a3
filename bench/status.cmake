bw_bench(NAME status SRCS ${CMAKE_CURRENT_SOURCE_DIR}/status_bench.cc ${CMAKE_CURRENT_SOURCE_DIR}/alloc_count.cc
         DEPS bw::bw_mysql_metrics_status bw::testing_mariadb)
