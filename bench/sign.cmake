bw_bench(NAME sign SRCS ${CMAKE_CURRENT_SOURCE_DIR}/sign_bench.cc DEPS bw::awsapi)
