bw_bench(NAME aggregator SRCS ${CMAKE_CURRENT_SOURCE_DIR}/aggregator_bench.cc
         DEPS bw::core_aggregator bw::testing_udp bw::testing_aggregator)
