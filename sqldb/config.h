#pragma once
// How to reach the server: every parameter is handed to the client library
// on its own; nothing here is ever assembled into a text that is parsed again.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace bw::sqldb {

struct TLS {
  bool enabled = false;
  // Verify the server's certificate (chain and host name) against `ca`, or
  // the system's store when `ca` is empty. Off: encrypted, but any
  // certificate is accepted.
  bool verify = false;
  std::string ca;    // PEM file of trusted CA certificates
  std::string cert;  // PEM client certificate
  std::string key;   // PEM key of the client certificate
};

struct Config {
  // TCP unless unix_socket is set: the library would otherwise silently take
  // its default socket for "localhost".
  std::string host;
  unsigned port = 3306;
  std::string unix_socket;

  std::string user;
  std::string password;  // never logged, never part of an error text
  std::string database;

  TLS tls;
  // Whether authentication methods that send the password in clear text
  // (mysql_clear_password, dialog) may be used. The caller decides; the
  // connector allows it only on a local socket, loopback or verified TLS.
  bool allow_cleartext = false;

  // Session variables set on every new connection, in order. Names must be
  // plain identifiers; values are sent as numbers when they read as one,
  // else as string literals escaped by the connection.
  std::vector<std::pair<std::string, std::string>> session_vars;
  // Put before the statement that sets session_vars (a comment that marks
  // it as the caller's own, so that samplers of the server's statements
  // can leave it out).
  std::string session_tag;
  // Bounds the run time of each statement of the session, in the same
  // statement as session_vars: MariaDB's max_statement_time, MySQL's
  // max_execution_time (which bounds SELECTs only). Zero keeps the
  // server's setting, as do servers that have neither (MySQL before 5.7.8).
  std::chrono::milliseconds statement_time_limit{0};

  std::chrono::seconds connect_timeout{60};
  std::chrono::seconds read_timeout{80};
  std::chrono::seconds write_timeout{80};
  // TCP keep-alive probes start after this much idle time.
  std::chrono::seconds keepalive_idle{15};

  std::string charset = "utf8mb4";
};

// Whether the configuration can be used (names of session variables,
// a host or a socket given).
Status Validate(const Config& c);

// True for "localhost", "127.0.0.1", "::1" and any address in 127.0.0.0/8.
bool IsLoopbackHost(std::string_view host);

}  // namespace bw::sqldb
