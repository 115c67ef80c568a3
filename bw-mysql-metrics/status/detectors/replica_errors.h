#pragma once
// What a replica's status values become before they leave the agent in the
// replication events' meta. The error texts (Last_Error, Last_SQL_Error,
// Last_IO_Error) are read against the messages the servers write there,
// each part of a message known as a name (kept) or a value (hidden); what
// does not read as one of them is hidden from its first quote to its last.
//
// Threads: pure functions; any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bw::bw_mysql_metrics::status::detectors {

// The bytes the server keeps of a replication error (Last_Error,
// Last_IO_Error, Last_SQL_Error), dropping the rest without a mark.
inline constexpr size_t kReplicaErrorBytes = 1023;

// One message the servers write into a replica's error text: the format as
// the server prints it (printf-like: %d, %u, %lu, %llu a number, %M a
// number and its system text in double quotes, %s and %T text, a '`'
// flag quotes the text in backquotes) and one letter for each text
// conversion, in order:
//   n  a name the server found (a table, key, column, database, account,
//      host, file, type or the server's own words): kept;
//   i  the name of a database or table (64 characters at most): kept;
//   w  a word of the server's (Write_rows_v1, connecting): kept;
//   v  a value (row data, an expression): hidden, with the quotes around it;
//   x  text of the server's whose form is not known here: hidden from its
//      first quote to its last;
//   q  the statement: kept with its literals, numbers and comment bodies
//      hidden (core::sqltext::HideLiterals);
//   m  the message of the error's own number (the errno column beside the
//      text), read as one of ReplicaErrorMessages;
//   e  a replica error nested in another (a MySQL worker's);
//   l  a row event's conditions, each " <message>, Error_code: <number>;"
//      and read as the message of that number;
//   b  the primary's reason for ending the binary log dump.
struct ReplicaErrorFormat {
  int code;  // the error number it is reported under; 0 for a replica's own wrapper
  // The number whose text it is in MariaDB's message file, where it is one
  // (errmsg-utf8.txt); 0 for the client library's, MySQL's and the
  // replica's own texts.
  int messageFileCode;
  std::string_view format;
  std::string_view parts;
};

// The server and client messages by number, several for a number where the
// servers word it more than one way.
std::span<const ReplicaErrorFormat> ReplicaErrorMessages();
// The replica threads' own texts around those messages (MariaDB 10.11's,
// MySQL 5.7's and 8.0's).
std::span<const ReplicaErrorFormat> ReplicaErrorWrappers();

// A replica error text as it may leave the agent. errorNumber: the errno
// column beside it (Last_SQL_Errno for Last_SQL_Error), 0 or none when
// unknown. The text is read as every message of ReplicaErrorWrappers and
// ReplicaErrorMessages that it can be (a value may itself hold quotes, line
// breaks and a message's own words, so a text may read several ways): a
// byte any reading takes for a value goes, and the statement keeps what
// core::sqltext::HideLiterals keeps where every reading that finds one
// finds it at the same bytes and no reading hides any of them (else it goes
// whole). A message read as text of an unknown form (a number not known
// here, or worded otherwise) loses everything from its first quote to its
// last. A text of kReplicaErrorBytes or more, which the server may have
// cut, reads as the start of a message, what the cut part was hidden as it
// would be at its end. A text that reads as none of them is hidden from its
// first quote to its last (to its end when cut); a quote between two
// letters is an apostrophe of the server's words and bounds nothing. A
// URL's password is hidden wherever it stands. Time and memory grow with
// the text's length times the program's steps reached at each byte.
std::string ShownReplicaError(std::string_view text, std::optional<int> errorNumber);

// Any replica status value as it may leave the agent: an error text
// (column ending in "_Error") through ShownReplicaError with errorNumber
// the text of the column's errno ("_Errno"); any other value as read unless
// it may carry a secret by its words (core::sqltext::MayCarrySecrets) or
// the server may have cut it (kReplicaErrorBytes or more), when it loses
// everything from its first quote to its last (to its end when cut) and a
// URL's password.
std::string ShownReplicaValue(std::string_view column, std::string_view value, std::string_view errorNumber);

}  // namespace bw::bw_mysql_metrics::status::detectors
