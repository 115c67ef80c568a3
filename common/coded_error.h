#pragma once
// Errors that name their own text code ("Throttling", "AccessDenied"), so
// that a logger can tell a new failure from the same one repeating even when
// the texts differ in details (times, request ids). A text code is not the
// server's error number that Error::Code() carries.

#include <optional>
#include <string>

#include "errors/errors.h"

namespace bw::common {

// An error that names its own text code.
class codedError {
 public:
  virtual ~codedError() = default;
  virtual std::string TextCode() const = 0;
  // The error itself; its text is the coded error's text.
  virtual const Error& Err() const = 0;
};

// An error together with an explicit text code.
class simpleCodedError final : public codedError {
 public:
  simpleCodedError(Error err, std::string textCode) : err_(std::move(err)), textCode_(std::move(textCode)) {}

  std::string TextCode() const override { return textCode_; }
  const Error& Err() const override { return err_; }
  // The wrapped error's text (also its form in log lines).
  const std::string& Text() const { return err_.Text(); }
  std::string String() const { return err_.Text(); }

 private:
  Error err_;
  std::string textCode_;
};

// None when err is none; otherwise err with the text code. An empty text
// code does not drop the error: the error then counts with its own text as
// its text code, as an error without one would.
std::optional<simpleCodedError> NewCodedError(const std::optional<Error>& err, std::string textCode);
std::optional<simpleCodedError> NewCodedError(const Status& s, std::string textCode);

// An error as the coded-error logger and getErrorTextCode take it: none, a plain
// error or a coded error. It refers to the caller's value and must not
// outlive the call it was made for.
class ErrorArg {
 public:
  ErrorArg() = default;
  ErrorArg(std::nullopt_t) {}                                      // NOLINT: implicit on purpose
  ErrorArg(const Error& e) : err_(&e) {}                           // NOLINT
  ErrorArg(const codedError& e) : err_(&e.Err()), coded_(&e) {}    // NOLINT
  ErrorArg(const std::optional<Error>& e) : err_(e ? &*e : nullptr) {}  // NOLINT
  ErrorArg(const std::optional<simpleCodedError>& e)               // NOLINT
      : err_(e ? &e->Err() : nullptr), coded_(e ? &*e : nullptr) {}
  template <typename T>
  ErrorArg(const tl::expected<T, Error>& r) : err_(r ? nullptr : &r.error()) {}  // NOLINT

  bool None() const { return err_ == nullptr; }
  // The error, or null for none.
  const Error* Err() const { return err_; }
  // The coded form, or null when the error carries no code of its own.
  const codedError* Coded() const { return coded_; }

 private:
  const Error* err_ = nullptr;
  const codedError* coded_ = nullptr;
};

// Empty text for none; TextCode() of a coded error; otherwise the error's
// text.
std::string getErrorTextCode(ErrorArg err);

}  // namespace bw::common
