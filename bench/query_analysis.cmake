bw_bench(NAME query_analysis SRCS ${CMAKE_CURRENT_SOURCE_DIR}/query_analysis_bench.cc
         DEPS bw::dbagent bw::queries bw::testing_queryevent)
