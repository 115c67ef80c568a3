#pragma once
// One statement of the slow log, as the parser emits it: a plain record
// that answers the query-event interface from its own fields.
//
// An emitted event is never changed again; it may then be read from any
// task.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"
#include "proto/query/names.h"
#include "proto/query/query_event.h"

namespace bw::bw_mysql_metrics::slowlog::parser {

using TimePoint = std::chrono::system_clock::time_point;

// The database of an entry whose connection never chose one, and of an
// entry that names neither a connection nor a database.
using proto::query::kNullDatabase;
using proto::query::kUnknownDatabase;

class QueryEvent final : public proto::query::QueryEvent {
 public:
  uint64_t id = 0;  // query identifier of the digest
  std::string database;
  std::string origin;
  std::string user;
  std::string verb;
  // The statement's text; when textCut, with the secret rule applied
  // (the parser never saw its end, or could not tell it from the entry
  // beside it).
  std::string text;
  std::string digest;
  std::string connectionId;
  std::string action;  // empty: "query"
  // The digest's comment tags; of a text that may carry a secret
  // (core::sqltext::MayCarrySecrets, or textCut) only the agent's own mark.
  std::vector<core::digest::Tag> tags;
  uint64_t rowsAffected = 0;  // the entry's Rows_sent
  uint64_t rowsExamined = 0;
  std::chrono::nanoseconds duration{0};  // Query_time
  std::chrono::nanoseconds lockTime{0};
  TimePoint timestamp{};     // start of the execution: completion minus duration
  TimePoint completionTs{};  // the entry's "# Time: "
  bool digestTrunc = false;
  // The reader or the parser left out the text's end, or the parser could
  // not tell where it ends or starts.
  bool textCut = false;

  std::string_view Action() const override { return action.empty() ? std::string_view("query") : action; }
  uint64_t AffectedRows() const override { return rowsAffected; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return connectionId; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return digestTrunc; }
  std::chrono::nanoseconds Duration() const override { return duration; }
  std::string_view Error() const override { return {}; }
  uint64_t ExaminedRows() const override { return rowsExamined; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  std::chrono::nanoseconds LockTime() const override { return lockTime; }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  bool SlowQueryFlag() const override { return duration >= std::chrono::seconds(1); }
  std::span<const core::digest::Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override { return text.empty(); }
  bool TextIsCut() const override { return textCut; }
  TimePoint Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return 0; }

  TimePoint CompletionTimestamp() const { return completionTs; }
};

}  // namespace bw::bw_mysql_metrics::slowlog::parser
