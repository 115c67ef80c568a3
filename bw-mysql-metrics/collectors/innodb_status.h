#pragma once
// The InnoDB status task "getInnodbStatus": SHOW ENGINE INNODB STATUS once
// per show-innodb-status period, at a second of the period fixed for the
// host (every 5 s at most under high alert), its values sent as gauges
// "mysql.innodb." + key and sent again every second until the next read;
// new deadlocks and foreign-key errors become events.
//
// The statement is costly on a busy server: a read whose running time,
// averaged, passes half a second suspends reading for ten periods. The task
// ends for good without the PROCESS privilege, on a server without the
// statement, and when the very first read has no row.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bw-mysql-metrics/collectors/runner.h"
#include "bw-mysql-metrics/innodbstatus/innodb_status.h"
#include "errors/errors.h"
#include "ewma/ewma.h"

namespace bw::bw_mysql_metrics::collectors {

inline constexpr char kInnodbStatusTask[] = "getInnodbStatus";
inline constexpr char kInnodbStatusTimer[] = "Query SHOW ENGINE INNODB STATUS";
inline constexpr char kInnodbStatusSQL[] = "SHOW ENGINE INNODB STATUS";
inline constexpr char kInnodbStatusPrefix[] = "mysql.innodb.";

inline constexpr errors::Sentinel kErrNoProcessPrivilege{"no PROCESS privilege"};
inline constexpr errors::Sentinel kErrInnodbStatusUnsupported{"SHOW ENGINE INNODB STATUS unsupported"};

inline constexpr char kInnodbStatusHold[] = "temporarily disabling SHOW ENGINE INNODB STATUS: runtime = %.2fs";
inline constexpr char kInnodbStatusNoProcess[] = "SHOW ENGINE INNODB STATUS disabled due to lack of PROCESS privilege";
inline constexpr char kInnodbStatusUnsupported[] = "SHOW ENGINE INNODB STATUS unsupported";
inline constexpr char kInnodbStatusNoRows[] = "SHOW ENGINE INNODB STATUS unsupported (no rows)";
inline constexpr char kInnodbStatusUnparsable[] = "could not parse SHOW ENGINE INNODB STATUS:";

// Reads are at least this far apart, also under high alert.
inline constexpr uint32_t kInnodbStatusMinGap = 5;
// An average read time above this suspends reading for kInnodbStatusHoldPeriods.
inline constexpr double kInnodbStatusSlowReadNs = 500'000'000;
inline constexpr uint32_t kInnodbStatusHoldPeriods = 10;

// What the task reads once at its start.
struct InnodbStatusSettings {
  // show-innodb-status, in seconds (at least 1).
  uint32_t period = 60;
  // Foreign-key errors become events only while sampling and its text are
  // on and no query-comment pattern narrows sampling.
  bool foreignKeyEvents = true;
};

// One read of the status text: the status column, or kErrNoProcessPrivilege
// (without a query when PROCESS is known to be missing),
// kErrInnodbStatusUnsupported, sqldb::kNoRows, errors::kEOF (an empty or
// NULL status) or the server's error.
Result<std::string> getShowEngineInnodbStatusText(const Context& ctx, const Statement& sql);

class InnodbStatus final : public PeriodicCollector {
 public:
  // parser: what outlives the task (the last deadlock seen, the once-only
  // warnings), kept by the task's frame across restarts.
  InnodbStatus(Context& ctx, InnodbStatusSettings settings, std::shared_ptr<innodbstatus::ParserState> parser);
  Next Collect(Pass& pass) override;

 private:
  Next health(Next next);
  // A new foreign-key error's event, once the read was parsed.
  void foreignKeyStep(Pass& pass, const innodbstatus::Parsed& parsed, bool firstRead);

  Context& ctx_;
  const InnodbStatusSettings settings_;
  std::shared_ptr<innodbstatus::ParserState> parser_;
  Statement sql_;
  // The second of the last read attempt; during a hold, the hold's end.
  uint32_t lastRead_ = 0;
  bool firstRead_ = true;
  bool logParseFailure_ = true;
  std::string lastForeignKeyError_;
  // Nanoseconds per read.
  std::unique_ptr<ewma::MovingAverage> readTime_;
  // The health last stored.
  std::string_view health_;
};

// The table's gate: show-innodb-status greater than 0.
bool innodbStatusGate(Context& ctx);
// Starts the task on the periodic runner with a handle check-in.
void startInnodbStatus(AgentEnv& env);

}  // namespace bw::bw_mysql_metrics::collectors
