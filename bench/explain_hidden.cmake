bw_bench(NAME explain_hidden SRCS ${CMAKE_CURRENT_SOURCE_DIR}/explain_hidden_bench.cc
         DEPS bw::bw_mysql_metrics_explain bw::testing_mariadb)
