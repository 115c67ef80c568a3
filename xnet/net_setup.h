#pragma once
// The process-wide network set-up: the HTTP transport (proxy, TLS choices,
// time-outs), the default HTTP client and the direct dialer of the proxy
// dialers.
//
// NetSetup runs once, on the start-up thread, after the options are parsed
// and before any other thread sends HTTP requests.

#include <string_view>

#include "errors/errors.h"

namespace bw::xnet {

// Installs the transport and the default client (60 s time limit):
//  - TCP connect 30 s, TLS handshake 15 s, response header 30 s, idle
//    kept-alive connections 180 s, TCP keep-alive 22.5 s;
//  - the proxy by proxy_uri: "auto" (exactly) takes a SOCKS proxy from
//    SOCKS_SERVER, ALL_PROXY or all_proxy (with NO_PROXY exceptions) or,
//    when none of them gives one, the standard HTTP_PROXY, HTTPS_PROXY and
//    NO_PROXY choice; "" means no proxy; an http, https, socks or socks5 URL
//    sends every request through that proxy;
//  - skip_certs: any server certificate is accepted;
//  - override_os_certs: the roots built into the program are trusted instead
//    of the operating system's (see loadCaRootCerts in net_setup_internal.h).
// Errors (nothing is installed then): the URL parser's, "unknown scheme "
// followed by the scheme, and those of proxy::FromURL.
Status NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs);

// The PEM text of the root certificates built into the program.
std::string_view BuiltInRootsPEM();

// Certificates that can be read from a PEM text.
int CountPEMCertificates(std::string_view pem);

}  // namespace bw::xnet
