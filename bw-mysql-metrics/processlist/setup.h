#pragma once
// How the processlist task reads the list, decided once when it starts:
// the lock detector's mode, the reading method (performance_schema,
// information_schema or SHOW FULL PROCESSLIST) with its probes and the
// PROCESS-privilege check, the statement, and whether connection details
// go to the sibling agent.
//
// Runs on the processlist task, once per start of it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bw-mysql-metrics/processlist/locks.h"
#include "bw-mysql-metrics/processlist/querier.h"
#include "common/trilean.h"
#include "errors/errors.h"

namespace bw::bw_mysql_metrics::processlist {

inline constexpr char kPerfSchemaStatement8[] =
    "SELECT PROCESSLIST_ID, PROCESSLIST_USER, PROCESSLIST_HOST, PROCESSLIST_DB, PROCESSLIST_COMMAND, "
    "PROCESSLIST_TIME, PROCESSLIST_STATE, PROCESSLIST_INFO FROM performance_schema.threads WHERE PROCESSLIST_ID > 0";
inline constexpr char kPerfSchemaStatement9[] =
    "SELECT PROCESSLIST_ID, PROCESSLIST_USER, PROCESSLIST_HOST, PROCESSLIST_DB, PROCESSLIST_COMMAND, "
    "PROCESSLIST_TIME, PROCESSLIST_STATE, PROCESSLIST_INFO, THREAD_ID FROM performance_schema.threads WHERE "
    "PROCESSLIST_ID > 0";
inline constexpr char kInformationSchemaStatement[] =
    "SELECT ID, USER, HOST, DB, COMMAND, TIME, STATE, INFO FROM information_schema.processlist";
inline constexpr char kShowStatement[] = "SHOW FULL PROCESSLIST";
// The bytes of a statement's text each reading keeps, the rest dropped
// without a mark (SHOW FULL PROCESSLIST gives it whole).
inline constexpr size_t kPerfSchemaInfoBytes = 1024;
inline constexpr size_t kInformationSchemaInfoBytes = 65535;
inline constexpr char kSocketProbe[] = "SELECT THREAD_ID, IP, PORT FROM performance_schema.socket_instances LIMIT 1";
inline constexpr char kPrivilegeProbe[] = "SHOW ENGINE INNODB STATUS";

inline constexpr char kUsingPerfSchema[] = "using PERFORMANCE_SCHEMA for processlist";
inline constexpr char kUsingInformationSchema[] = "using INFORMATION_SCHEMA for processlist";
inline constexpr char kUsingShow[] = "using SHOW FULL PROCESSLIST for processlist";
inline constexpr char kSocketDetailsUnavailable[] =
    "Socket details unavailable, enable for this session using: UPDATE performance_schema.setup_instruments SET "
    "ENABLED='YES' WHERE NAME LIKE 'wait/io/socket/sql/%'\nto make it persist server restarts, add the following to "
    "your my.cnf's [mysqld] section: performance_schema_instrument='wait/io/socket/sql/%=counted'";
inline constexpr char kNoProcessPrivilege[] = "getProcessList disabled due to lack of PROCESS privilege";
inline constexpr char kNoInformationSchemaLocks[] = "no I_S, disabling processlist lock detector";
inline constexpr char kAuroraLocks[] = "disabling processlist lock detector due to known bugs in Aurora";
inline constexpr char kUnknownLockDetectorValue[] = "unknown enablePlistLockDetector value ";

enum class Method : uint8_t { kPerformanceSchema, kInformationSchema, kShow };

// What the availability probe found.
enum checkIfAvailableRes : uint8_t {
  kAvailable = 0,   // the statement returned a row
  kUnavailable = 1, // it failed, or returned no row
  kListedError = 2, // it failed with a server error of the probe's list
};

checkIfAvailableRes checkIfAvailable(sqldb::DB& db, const chan::Signal& stop, const std::string& sql,
                                     const std::vector<int>& errors);

struct SetupInput {
  std::string processlistQuery = "auto";  // "auto", "performance_schema", "information_schema", "processlist"
  std::string lockDetector = "v2";        // "v2", "true", "false"
  std::string commentPrefix;
  bool siblingQueue = false;  // on-host: the sibling-agent queue exists
  common::Trilean isAurora;
};

struct SetupHooks {
  // Probes and the lock detector's trial, which end when stop fires.
  sqldb::DB* db = nullptr;
  const chan::Signal* stop = nullptr;
  // Prepares the statement, given with the comment tag, and with runOnce
  // (SHOW) also runs it once; an error ends the task.
  std::function<Status(const std::string& sql, bool runOnce)> prepare;
  // Records the missing PROCESS privilege (once-only event) and returns the
  // text for the check-in.
  std::function<std::string()> needsProcessPrivilege;
  std::function<void(const std::string& text)> checkinWarn;
  std::function<void()> checkinError;
  // "Socket Details" needs setting up (severity warn, with the text).
  std::function<void(const std::string& text)> socketDetailsSetupRequired;
};

// The decided reading.
struct Plan {
  Method method = Method::kPerformanceSchema;
  std::string statement;    // without the comment tag
  bool nineColumns = false; // THREAD_ID is read
  bool portInHost = false;  // HOST carries the client's port
  bool feed = false;        // connection details go to the sibling agent
  size_t infoKept = 0;      // INFO's bytes the reading keeps; 0: whole
};

// Decides the reading and sets the lock detector's mode. None: the task
// ends (no PROCESS privilege, or the statement could not be prepared), with
// the check-in and log lines already written. An option value outside its
// choices is a caller bug (std::logic_error).
std::optional<Plan> SetUp(const SetupInput& in, const SetupHooks& hooks, LockDetector& locks);

}  // namespace bw::bw_mysql_metrics::processlist
