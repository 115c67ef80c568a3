#include "metricagent/password.h"

#include <openssl/rand.h>

#include <vector>

namespace bw::metricagent::password {

Result<std::string> Generate(size_t n) {
  std::vector<unsigned char> bytes(n);
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    return Fail("crypto/rand: cannot read random bytes");
  }
  std::string out(n, '\0');
  // 64 entries: the low six bits of a uniform byte are uniform.
  for (size_t i = 0; i < n; ++i) out[i] = kAlphabet[bytes[i] & 63];
  return out;
}

}  // namespace bw::metricagent::password
