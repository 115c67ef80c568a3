#pragma once
// The events the InnoDB status collector makes of what the parse found: a
// new deadlock, and a new foreign-key error. Pure but for each event's new
// identifier.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api-client/records.h"
#include "bw-mysql-metrics/innodbstatus/innodb_status.h"

namespace bw::bw_mysql_metrics::innodbstatus {

inline constexpr char kDeadlockEventType[] = "MySQL deadlock";
inline constexpr char kForeignKeyEventType[] = "MySQL new Foreign Key error";
inline constexpr char kEventLevel[] = "warn";
inline constexpr char kDeadlockMessage[] = "Query %016x was killed due a deadlock with query %016x";
inline constexpr char kForeignKeyMessage[] = "Query [%016x](bw.query.id=%016x) triggered a Foreign Key error";
inline constexpr char kForeignKeyMessageWithShort[] =
    "Query [%016x](bw.query.id=%016x) triggered a Foreign Key error: %s";
inline constexpr char kForeignKeyChanged[] =
    "SHOW ENGINE INNODB STATUS has a different Foreign Key error since last check.";
// The metric of a query family's time, named in both events.

// Whether a statement with this verb (lower case, as the digest gives it)
// may cause a foreign-key error.
bool fkQueryVerb(std::string_view verb);

// The event of a new deadlock seen at Unix second start.
api_client::Event DeadlockEvent(const Deadlock& d, uint32_t start, uint64_t host);

struct ForeignKeyEvent {
  api_client::Event event;
  // The statement's digest, for the digest queue.
  std::optional<QueryDigest> digest;
  // A line for the log at INFO when the statement is missing or is not one
  // that changes data; empty otherwise.
  std::string info;
};

// The event of a foreign-key error that differs from the last one seen
// (p.fkError not empty); none when it names no statement and its message
// says it is not worth one. InnoDB's dumps of rows in the section
// (HideRowDumps) lose their bytes in its meta, message and log line. When
// the section may carry a secret (core::sqltext::MayCarrySecrets, or
// p.fkQueryUnsure: the server cut the statement, whose end was never seen,
// or the reader is unsure of its reading), they show it also with the
// statement's literals, numbers and comment bodies hidden
// (core::sqltext::HideLiterals, found in the statement alone) and InnoDB's
// own lines' quoted parts and 0x numbers (core::sqltext::HideQuotedLiterals,
// its figures stay); in other sections every other byte stays. An unsure
// statement is digested as one that may carry a secret
// (core::digest::mysql::DigestOfCut).
std::optional<ForeignKeyEvent> foreignKeyEvent(const Parsed& p, uint32_t start, uint64_t host);

}  // namespace bw::bw_mysql_metrics::innodbstatus
