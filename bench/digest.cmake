# The scanner as it was before its nesting cost was made linear, kept to
# measure against and to test that core/digest still gives the same bytes.
set(legacy_dir ${CMAKE_CURRENT_SOURCE_DIR}/legacy_digest)
bw_library(NAME bench_legacy_digest
  SRCS ${legacy_dir}/comments.cc ${legacy_dir}/scanner.cc ${legacy_dir}/groups.cc ${legacy_dir}/strip.cc
  DEPS bw::core_digest PkgConfig::RE2)
bw_bench(NAME digest SRCS ${CMAKE_CURRENT_SOURCE_DIR}/digest_bench.cc ${CMAKE_CURRENT_SOURCE_DIR}/alloc_count.cc
  DEPS bw::core_digest_mysql bw::core_ident bw::bench_legacy_digest)
bw_bench(NAME digest_nesting SRCS ${CMAKE_CURRENT_SOURCE_DIR}/digest_nesting_bench.cc
  DEPS bw::core_digest bw::bench_legacy_digest)
bw_test(NAME bench_digest_differential_test SRCS ${CMAKE_CURRENT_SOURCE_DIR}/digest_differential_test.cc
  DEPS bw::core_digest bw::bench_legacy_digest LABELS unit)
