bw_bench(NAME quantile SRCS ${CMAKE_CURRENT_SOURCE_DIR}/quantile_bench.cc ${CMAKE_CURRENT_SOURCE_DIR}/alloc_count.cc DEPS bw::perks_quantile bw::ewma)
