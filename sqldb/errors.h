#pragma once
// The errors of the SQL access layer.
//
// Errors from the client library carry its error number in Error::Code():
// the server's numbers (below 2000, and 3000 and above) and the client
// library's own (2000-2999, 5000-5999). Callers compare numbers or kinds,
// never the English text.

#include <mysql.h>

#include <cstddef>
#include <string_view>

#include "errors/errors.h"

namespace bw::sqldb {

// QueryRow found no row.
inline constexpr errors::Sentinel kNoRows{"sql: no rows in result set"};
// The end of input is errors::kEOF ("EOF").
using errors::kEOF;
// The call ended because its stop signal fired.
inline constexpr errors::Sentinel kCanceled{"sql: operation cancelled"};
// The pool was closed.
inline constexpr errors::Sentinel kClosed{"sql: database is closed"};
// The transaction was already committed or rolled back.
inline constexpr errors::Sentinel kTxDone{"sql: transaction has already been committed or rolled back"};

// Client error numbers the rest of the agent reacts to.
inline constexpr int kErrSocketConnect = 2002;     // local socket refused or missing
inline constexpr int kErrConnect = 2003;           // TCP connect refused
inline constexpr int kErrUnknownHost = 2005;       // name resolution failed
inline constexpr int kErrServerGone = 2006;        // server has gone away
inline constexpr int kErrServerLost = 2013;        // lost connection during a query
inline constexpr int kErrSSLConnection = 2026;     // TLS handshake or certificate failure
inline constexpr int kErrCommandsOutOfSync = 2014;
inline constexpr int kErrServerLostExtended = 2055;  // lost connection at a given stage

// Server error numbers the agent reacts to, by their server names: every
// layer above this one compares Error::Code() with these, never the text.
inline constexpr int kErTooManyConnections = 1040;
inline constexpr int kErDBAccessDenied = 1044;
inline constexpr int kErAccessDenied = 1045;
inline constexpr int kErBadDB = 1049;
inline constexpr int kErBadField = 1054;
inline constexpr int kErParse = 1064;
inline constexpr int kErUnknownTable = 1109;
inline constexpr int kErTableAccessDenied = 1142;
inline constexpr int kErNoSuchTable = 1146;
inline constexpr int kErTooManyUserConnections = 1203;
inline constexpr int kErSpecificAccessDenied = 1227;  // a privilege such as PROCESS is missing
inline constexpr int kErNotSupportedYet = 1235;
inline constexpr int kErUnknownStorageEngine = 1286;
inline constexpr int kErNoSuchFunction = 1305;
inline constexpr int kErOptionPreventsStatement = 1290;
inline constexpr int kErViewNoExplain = 1345;
inline constexpr int kErUnknownExplainFormat = 1791;
inline constexpr int kErReadOnlyTransaction = 1792;
inline constexpr int kErStatementTimeExceeded = 1969;  // MariaDB's max_statement_time
inline constexpr int kErUnknownSystemVariable = 3167;

// What a failed call means for the caller.
enum class ErrorKind {
  kNone,           // no error
  kServer,         // the server answered with an error number
  kRefused,        // connection refused (2002, 2003)
  kUnknownHost,    // host name not resolved (2005)
  kBadConnection,  // the connection broke (2006, 2013, 2055)
  kCertificate,    // the TLS handshake failed, e.g. the certificate was not trusted (2026)
  kNoTLS,          // TLS was required but the server offers none
  kCanceled,       // the stop signal fired
  kOther,          // any other client-side failure
};

std::string_view ToString(ErrorKind kind);

// The kind of a client or server error number (0 gives kNone). 2026 is
// kCertificate; Classify tells kNoTLS apart.
ErrorKind KindOfNumber(int number);
// The kind of an error returned by this layer.
ErrorKind Classify(const Error& e);
// True for an error number the server sent (not one made by the client).
bool IsServerNumber(int number);
inline bool IsServerError(const Error& e) { return IsServerNumber(e.Code()); }

// The error of a result cell that could not be read into a value: "sql:
// Scan error on column index <column>: <what>".
Error ScanError(size_t column, std::string_view what);

// The server's own message in an error this layer made from a server
// error: the text after its "Error <n> (<state>): " prefix. Other errors
// give their whole text.
std::string_view ServerMessage(const Error& e);

namespace internal {
// The current error of a connection or statement: "Error <n> (<state>): <text>".
Error FromMysql(MYSQL* m);
Error FromStmt(MYSQL_STMT* s);
Error Make(int number, std::string_view sqlstate, std::string_view text);
}  // namespace internal

}  // namespace bw::sqldb
