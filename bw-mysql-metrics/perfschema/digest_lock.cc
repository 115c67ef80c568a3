#include "bw-mysql-metrics/perfschema/digest_lock.h"

#include <atomic>
#include <memory>

namespace bw::perfschema {

std::mutex& digestMux() {
  static std::mutex mu;
  return mu;
}

std::function<void()> lockDigest() {
  digestMux().lock();
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [released] {
    bool expected = false;
    if (released->compare_exchange_strong(expected, true)) digestMux().unlock();
  };
}

}  // namespace bw::perfschema
