/*
 * Maps each of the four defined codes to its lowercase name; any other stored byte, such as 7,
 * reads "invalid".
 */
#include "common/trilean.h"

namespace bw::common {

std::string Trilean::String() const {
  switch (Value()) {
    case kUninitialized:
      return "uninitialized";
    case kUnknown:
      return "unknown";
    case kFalse:
      return "false";
    case kTrue:
      return "true";
    default:
      return "invalid";
  }
}

}  // namespace bw::common
