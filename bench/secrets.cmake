# The secret rule's cost on long texts of every shape of reading.
bw_bench(NAME secrets SRCS ${CMAKE_CURRENT_SOURCE_DIR}/secrets_bench.cc DEPS bw::core_sqltext)
