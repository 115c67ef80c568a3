#pragma once
// AWS Signature Version 4 for the agent's AWS calls.
//
// Sign computes the headers that authenticate one request: X-Amz-Date,
// X-Amz-Security-Token (temporary credentials only) and Authorization. The
// caller sends exactly the method, host, path, query, headers and body it
// signed. Signed are the Host header, every header the caller lists and the
// two X-Amz headers added here; the body is hashed into the signature.
//
// Secrets: the secret key only enters the signing-key derivation; neither it
// nor the session token appears in any text this file builds apart from the
// X-Amz-Security-Token header value itself. Callers never log the
// Authorization or X-Amz-Security-Token headers.
//
// Pure functions; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "httpc/httpc.h"

namespace bw::awsapi {

// One set of credentials. The secret key and the session token are secrets.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // "" for long-term keys
  bool can_expire = false;
  clock::TimePoint expires{};  // meaningful when can_expire
  std::string provider;        // which provider gave them ("EnvProvider", ...)
};

struct SigningRequest {
  std::string method = "POST";
  std::string host;   // the Host header as sent: "ssm.eu-west-1.amazonaws.com", "127.0.0.1:8080"
  std::string path = "/";  // as sent (already percent-encoded where needed)
  std::string query;  // as sent, without '?'; "" when none
  httpc::Headers headers;  // further headers to sign (Content-Type, X-Amz-Target)
  std::string_view body;
};

struct Scope {
  std::string region;   // "eu-west-1"
  std::string service;  // signing name: "ssm", "monitoring", "rds"
};

// The headers to add to the request: X-Amz-Date, X-Amz-Security-Token when
// the credentials carry a session token, and Authorization.
httpc::Headers Sign(const SigningRequest& req, const Credentials& creds, const Scope& scope, clock::TimePoint now);

namespace internal {
// Exposed for tests and the benchmark.
std::string Sha256Hex(std::string_view data);
std::string CanonicalRequest(const SigningRequest& req, const httpc::Headers& extra, std::string* signed_headers);
std::string SigningKey(std::string_view secret, std::string_view date, const Scope& scope);
std::string Hex(std::string_view bytes);
// "20150830T123600Z"
std::string AmzDate(clock::TimePoint t);
// RFC 3986 unreserved characters kept, everything else %XX (upper case).
std::string URIEncode(std::string_view s, bool keep_slash);
}  // namespace internal

}  // namespace bw::awsapi
