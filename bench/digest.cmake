bw_bench(NAME digest SRCS ${CMAKE_CURRENT_SOURCE_DIR}/digest_bench.cc DEPS bw::core_digest_mysql bw::core_ident)
