#include "bw-mysql-metrics/perfschema/digest_lock.h"

namespace bw::perfschema {

std::mutex& digestMux() {
  static std::mutex mu;
  return mu;
}

}  // namespace bw::perfschema
