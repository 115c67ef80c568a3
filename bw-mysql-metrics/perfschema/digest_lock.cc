/*
 * The digest lock's mutex, a function-local static built on first call.
 */
#include "bw-mysql-metrics/perfschema/digest_lock.h"

namespace bw::bw_mysql_metrics::perfschema {

std::mutex& digestMux() {
  static std::mutex mu;
  return mu;
}

}  // namespace bw::bw_mysql_metrics::perfschema
