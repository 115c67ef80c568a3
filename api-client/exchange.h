#pragma once
// One JSON exchange over HTTP: the part of the API client's request routine
// that its twin, the security-gateway client, shares.
//
// The body (when there is one) is compressed with gzip and sent with
// "Content-Encoding: gzip"; the request carries the client's fixed headers
// and "Content-Type: application/json" and nothing else; redirects are
// refused with the client's own error; a status above 299 becomes the
// client's status error; the reply's first JSON value goes to the caller's
// decoder unless the reply declares an empty body or the method is HEAD.
// What differs between the two clients (dry run, statistics, the warning
// about an unread reply, error texts) stays with each client.
//
// Stateless; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api-client/services.h"
#include "chan/signal.h"
#include "errors/errors.h"
#include "httpc/httpc.h"

namespace bw::api_client {

// Decodes a reply body into the caller's destination; the body may hold
// more after the first JSON value.
using ResultDecoder = std::function<Status(std::string_view body)>;

struct JSONRequest {
  std::string_view method;
  // Absolute http or https URL; a malformed one (also one holding a blank
  // or control byte) fails before anything is sent.
  std::string url;
  const StringMap* headers = nullptr;  // the client's fixed headers
  // The JSON body; none: the request has no body.
  const std::optional<std::string>* body_json = nullptr;
  int compression_level = -1;  // zlib's level; -1 is its default
  const ResultDecoder* result = nullptr;  // null: the reply is not decoded
  std::size_t max_reply_bytes = 16u << 20;
  // Masked ("xxxxx") wherever it would show in an error text made from the
  // reply (a server echoing the token).
  std::string_view secret;
  // The sentinel ending the error of a refused redirect.
  const errors::Sentinel* redirect_refused = nullptr;
  // The error text of a reply whose status code is above 299, from its
  // status text ("503 Service Unavailable") and the compressed body bytes
  // sent; the exchange's error carries that text and the status code.
  std::function<Error(std::string_view status, uint64_t bytes)> status_error;
};

struct JSONExchange {
  // False when the request failed before it was sent (body, URL): nothing
  // went out, and error says why.
  bool sent = false;
  std::optional<ApiResponse> response;  // none when no reply arrived
  std::optional<Error> error;
  uint64_t bytes = 0;  // compressed body bytes
  // The reply body when no decoder read it and the exchange has no error.
  std::string unread_body;
};

JSONExchange ExchangeJSON(const httpc::Client& http, const JSONRequest& request, const chan::Signal& stop);

}  // namespace bw::api_client
