bw_bench(NAME processlist SRCS ${CMAKE_CURRENT_SOURCE_DIR}/processlist_bench.cc
         DEPS bw::bw_mysql_metrics_processlist bw::queries bw::sqldb bw::testing_mariadb)
