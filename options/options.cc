#include "options/options.h"

#include <cstdlib>

namespace bw::options {

bool IsSupervisorChild() {
  const char* v = std::getenv(kSupervisorEnv);
  return v != nullptr && *v != '\0';
}

}  // namespace bw::options
