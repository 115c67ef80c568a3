#pragma once
// A TLS server identity for loopback test servers (test support; never
// shipped).

#include <openssl/ssl.h>

#include <string>

#include "errors/errors.h"

namespace bw::testing::certs {

// A TLS server context and the certificate it presents, in PEM form, for a
// client's trusted roots.
struct ServerTLS {
  SSL_CTX* ctx = nullptr;  // owned by the caller: SSL_CTX_free
  std::string cert_pem;
};

// A new server context with a fresh P-256 key and a self-signed certificate
// for 127.0.0.1 and localhost, valid from an hour ago for a day; CA:TRUE, so
// a client can trust it as its own root. Any thread.
Result<ServerTLS> NewSelfSignedServer();

}  // namespace bw::testing::certs
