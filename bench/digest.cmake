bw_bench(NAME digest SRCS ${CMAKE_CURRENT_SOURCE_DIR}/digest_bench.cc ${CMAKE_CURRENT_SOURCE_DIR}/alloc_count.cc DEPS bw::core_digest_mysql bw::core_ident)
