#pragma once
// Errors as values. Every fallible operation returns Result<T> (a value or an
// Error) or Status (nothing or an Error). Exceptions are for bugs only.
//
// An Error carries:
//  - its text, as the system prints it;
//  - optionally a fixed sentinel, compared by identity (never by text), so a
//    caller can ask "is this the end of input?" whatever the text says;
//  - optionally the MySQL server's error number (0 when none), which callers
//    compare with known codes instead of reading English;
//  - optionally a remote service's error code ("Throttling",
//    "SignatureDoesNotMatch"), kept apart from the text for the same reason;
//  - optionally the HTTP status of a refused request (404), for callers whose
//    next step depends on it;
//  - whether the failure may pass by itself (the other side asked to slow
//    down, failed on its own side or did not answer), so a caller that gives
//    up on an answer can still try again after a hiccup.

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace bw::errors {

// A fixed error. Define one per condition as a namespace-scope constant;
// identity is the object's address.
struct Sentinel {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(const Sentinel& s) : text_(s.text), sentinel_(&s) {}  // NOLINT: implicit on purpose
  Error(std::string text, int server_code) : text_(std::move(text)), code_(server_code) {}
  // An error a remote service named with a code of its own.
  static Error WithServiceCode(std::string text, std::string service_code) {
    Error e(std::move(text));
    e.service_code_ = std::move(service_code);
    return e;
  }
  // The error of an HTTP request refused with a status above 299.
  static Error WithHTTPStatus(std::string text, int status) {
    Error e(std::move(text));
    e.http_status_ = status;
    return e;
  }

  const std::string& Text() const { return text_; }
  // The MySQL server error number, or 0.
  int Code() const { return code_; }
  // The remote service's error code, or "".
  const std::string& ServiceCode() const { return service_code_; }
  // The HTTP status of a refused request, or 0 (a transport failure, an
  // undecodable reply, any other error).
  int HTTPStatus() const { return http_status_; }
  // Whether the failure may pass without anything being changed; false
  // unless the layer that saw it said so. Kept by Wrap.
  bool Temporary() const { return temporary_; }
  Error AsTemporary(bool temporary = true) const {
    Error e = *this;
    e.temporary_ = temporary;
    return e;
  }
  // True when this error is (or wraps) the given sentinel.
  bool Is(const Sentinel& s) const { return sentinel_ == &s; }
  const Sentinel* GetSentinel() const { return sentinel_; }

  // The same error with "prefix: " before its text; sentinel and codes are
  // kept so callers further up can still recognise it.
  Error Wrap(std::string_view prefix) const {
    Error e = *this;
    e.text_ = std::string(prefix) + ": " + text_;
    return e;
  }

 private:
  std::string text_;
  const Sentinel* sentinel_ = nullptr;
  int code_ = 0;
  std::string service_code_;
  int http_status_ = 0;
  bool temporary_ = false;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }
inline tl::unexpected<Error> Fail(const char* text) { return tl::unexpected<Error>(Error(std::string(text))); }
inline tl::unexpected<Error> Fail(const Sentinel& s) { return tl::unexpected<Error>(Error(s)); }

inline Status Ok() { return {}; }

// The end of an input stream.
inline constexpr Sentinel kEOF{"EOF"};

}  // namespace bw::errors

namespace bw {
using errors::Error;
using errors::Fail;
using errors::Ok;
using errors::Result;
using errors::Status;
}  // namespace bw
