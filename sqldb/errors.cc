/*
 * Maps client-library and server error numbers to ErrorKind values, and builds and takes apart
 * this layer's error texts. KindOfNumber first sends every server number to kServer and then maps
 * the client numbers that callers react to. Classify adds the two cases a number alone cannot
 * decide: cancellation, found by the sentinel, and a server without TLS, found by the library's
 * fixed text under 2026. internal::Make writes "Error <n> (<state>): <text>" and ServerMessage
 * strips that same prefix, so the two must change together.
 */
#include "sqldb/errors.h"

#include <string>

namespace bw::sqldb {

namespace {
// The client library reports a server without TLS support with the number of
// every other TLS failure; its text is the only thing that tells them apart,
// and it is fixed in the library.
constexpr std::string_view kNoTLSText = "the server does not support it";
}  // namespace

std::string_view ToString(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNone: return "none";
    case ErrorKind::kServer: return "server error";
    case ErrorKind::kRefused: return "connection refused";
    case ErrorKind::kUnknownHost: return "unknown host";
    case ErrorKind::kBadConnection: return "bad connection";
    case ErrorKind::kCertificate: return "TLS error";
    case ErrorKind::kNoTLS: return "TLS not supported";
    case ErrorKind::kCanceled: return "cancelled";
    case ErrorKind::kOther: return "client error";
  }
  // Reached only for a value outside the enumerators, such as one cast from an int.
  return "client error";
}

bool IsServerNumber(int number) {
  // Server numbers are 1-1999, 3000-4999 and 6000 up; 2000-2999 and 5000-5999 belong to the client
  // library, and 0 or a negative number is neither. So 3159 is a server number and 5001 is not.
  return (number > 0 && number < 2000) || (number >= 3000 && number < 5000) || number >= 6000;
}

ErrorKind KindOfNumber(int number) {
  if (number == 0) return ErrorKind::kNone;
  if (IsServerNumber(number)) return ErrorKind::kServer;
  switch (number) {
    case kErrSocketConnect:
    case kErrConnect:
      return ErrorKind::kRefused;
    case kErrUnknownHost:
      return ErrorKind::kUnknownHost;
    case kErrServerGone:
    case kErrServerLost:
    case kErrServerLostExtended:
      return ErrorKind::kBadConnection;
    case kErrSSLConnection:
      return ErrorKind::kCertificate;
    default:
      return ErrorKind::kOther;
  }
}

ErrorKind Classify(const Error& e) {
  if (e.Is(kCanceled)) return ErrorKind::kCanceled;
  ErrorKind k = KindOfNumber(e.Code());
  // A 2026 error whose text holds the fixed phrase is kNoTLS; any other 2026 stays kCertificate.
  if (k == ErrorKind::kCertificate && e.Text().find(kNoTLSText) != std::string::npos) {
    return ErrorKind::kNoTLS;
  }
  if (k == ErrorKind::kNone) return ErrorKind::kOther;  // made by this layer (no number)
  return k;
}

Error ScanError(size_t column, std::string_view what) {
  return Error("sql: Scan error on column index " + std::to_string(column) + ": " + std::string(what));
}

std::string_view ServerMessage(const Error& e) {
  std::string_view t = e.Text();
  if (e.Code() == 0) return t;
  const std::string prefix = "Error " + std::to_string(e.Code());
  // An error that carries a code but was not built by Make keeps its whole text.
  if (t.substr(0, prefix.size()) != prefix) return t;
  // The search starts after the number, so the first ": " found is the one Make wrote, and any ":
  // " inside the server text is kept. For "Error 1146: Table 't' doesn't exist" the colon is at 10
  // and the result starts at 12.
  size_t colon = t.find(": ", prefix.size());
  if (colon == std::string_view::npos) return t;
  return t.substr(colon + 2);
}

namespace internal {

Error Make(int number, std::string_view sqlstate, std::string_view text) {
  std::string s = "Error " + std::to_string(number);
  // With no sqlstate the parentheses are left out, giving "Error 1146: <text>".
  if (!sqlstate.empty()) {
    s += " (";
    s += sqlstate;
    s += ")";
  }
  s += ": ";
  s += text;
  return Error(std::move(s), number);
}

Error FromMysql(MYSQL* m) { return Make(static_cast<int>(mysql_errno(m)), mysql_sqlstate(m), mysql_error(m)); }

Error FromStmt(MYSQL_STMT* s) {
  return Make(static_cast<int>(mysql_stmt_errno(s)), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

}  // namespace internal
}  // namespace bw::sqldb
