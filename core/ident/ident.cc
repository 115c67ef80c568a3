#include "core/ident/ident.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace bw::core::ident {
namespace {

// Fetching the algorithm and allocating a context on every call costs more
// than hashing a short query text, so both are kept: the algorithm once per
// process, a context once per thread.
const EVP_MD* md5() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (md == nullptr) throw std::runtime_error("MD5 is not available from the crypto library");
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

EVP_MD_CTX* threadCtx() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::runtime_error("cannot allocate an MD5 context");
  return ctx.get();
}

}  // namespace

std::array<unsigned char, 16> MD5Sum(std::string_view bytes) {
  std::array<unsigned char, 16> out{};
  EVP_MD_CTX* ctx = threadCtx();
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(ctx, md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) {
    throw std::runtime_error("MD5 digest failed");
  }
  return out;
}

uint64_t IDFromBytes(std::string_view bytes) {
  const auto sum = MD5Sum(bytes);
  uint64_t id = 0;
  for (int i = 0; i < 8; i++) id = (id << 8) | sum[i];
  return id;
}

uint64_t IDFromString(std::string_view text) { return IDFromBytes(text); }

}  // namespace bw::core::ident
