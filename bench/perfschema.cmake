bw_bench(NAME perfschema SRCS ${CMAKE_CURRENT_SOURCE_DIR}/perfschema_bench.cc ${CMAKE_CURRENT_SOURCE_DIR}/alloc_count.cc
         DEPS bw::bw_mysql_metrics_perfschema bw::action bw::sys bw::testing_mariadb)
