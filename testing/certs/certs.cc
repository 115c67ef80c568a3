/*
 * Builds a throwaway TLS server identity. It generates a P-256 key, makes a self-signed
 * certificate for that key, loads both into a new server SSL_CTX, and also returns the certificate
 * as PEM text. Each OpenSSL object is held by Owned, so every early return frees what was made so
 * far; only the context is released to the caller. Failures become Fail results whose text carries
 * the oldest queued OpenSSL error.
 */
#include "testing/certs/certs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string_view>
#include <utility>

namespace bw::testing::certs {
namespace {

// Reads only the oldest entry of this thread's OpenSSL error queue into the message, then empties
// the queue so a later failure does not report this one's leftovers.
std::string opensslError(std::string_view what) {
  std::string out = "self-signed certificate: " + std::string(what);
  if (const unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

// One deleter for several OpenSSL types: overload resolution picks the matching free function, so
// Owned<T> works only for the types listed here.
struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* c) const { X509_free(c); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

}  // namespace

Result<ServerTLS> NewSelfSignedServer() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return Fail(opensslError("key generation"));
  Owned<X509> cert(X509_new());
  if (!cert) return Fail(opensslError("certificate"));
  // Version value 2 means X.509 v3, which the extensions added below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Validity runs from an hour before now (-3600 s) to a day after now (86400 s).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  // A length of -1 makes OpenSSL take the string's length itself, and a location of -1 appends the
  // entry.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  // Issuer equals subject; together with signing by its own key below, this makes the certificate
  // self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // This certificate serves as both issuer and subject, so extensions that refer to the issuer
  // resolve against it, and no config database is used.
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,digitalSignature"},
                            std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}}) {
    // X509_add_ext stores a copy, so each extension is freed right after it is added.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) return Fail(opensslError("certificate extension"));
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last so the signature covers every field and extension set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Fail(opensslError("certificate signing"));

  Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return Fail(opensslError("TLS context"));
  }
  // BIO_get_mem_data only points into the BIO's buffer, so the PEM is copied into cert_pem before
  // bio is freed on return.
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return Fail(opensslError("PEM"));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  ServerTLS out;
  out.cert_pem.assign(data, static_cast<std::size_t>(len));
  // The context keeps its own references to the key and certificate, so those can be freed here
  // while the caller owns the context.
  out.ctx = ctx.release();
  return out;
}

}  // namespace bw::testing::certs
