#include "common/coded_error.h"

namespace bw::common {

std::optional<simpleCodedError> NewCodedError(const std::optional<Error>& err, std::string textCode) {
  if (!err) return std::nullopt;
  // Returning none for an empty text code would turn a failure into a success.
  if (textCode.empty()) textCode = err->Text();
  return simpleCodedError(*err, std::move(textCode));
}

std::optional<simpleCodedError> NewCodedError(const Status& s, std::string textCode) {
  if (s) return std::nullopt;
  return NewCodedError(std::optional<Error>(s.error()), std::move(textCode));
}

std::string getErrorTextCode(ErrorArg err) {
  if (err.None()) return "";
  if (const codedError* c = err.Coded()) return c->TextCode();
  return err.Err()->Text();
}

}  // namespace bw::common
