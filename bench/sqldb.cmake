bw_bench(NAME sqldb SRCS ${CMAKE_CURRENT_SOURCE_DIR}/sqldb_bench.cc DEPS bw::sqldb bw::testing_mariadb)
