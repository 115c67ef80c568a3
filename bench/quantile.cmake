bw_bench(NAME quantile SRCS ${CMAKE_CURRENT_SOURCE_DIR}/quantile_bench.cc DEPS bw::perks_quantile bw::ewma)
