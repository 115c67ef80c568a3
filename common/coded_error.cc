#include "common/coded_error.h"

namespace bw::common {

std::optional<simpleCodedError> NewCodedError(const std::optional<Error>& err, std::string code) {
  if (!err) return std::nullopt;
  // Returning none for an empty code would turn a failure into a success.
  if (code.empty()) code = err->Text();
  return simpleCodedError(*err, std::move(code));
}

std::optional<simpleCodedError> NewCodedError(const Status& s, std::string code) {
  if (s) return std::nullopt;
  return NewCodedError(std::optional<Error>(s.error()), std::move(code));
}

std::string getErrorCode(ErrorArg err) {
  if (err.None()) return "";
  if (const codedError* c = err.Coded()) return c->Code();
  return err.Err()->Text();
}

}  // namespace bw::common
