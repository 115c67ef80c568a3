/*
 * Decides once how the processlist is read. It first sets the lock detector's mode from its
 * option. It then picks a method: performance_schema if chosen or if its probe returns a row, else
 * information_schema likewise, else SHOW FULL PROCESSLIST. The last two require the
 * PROCESS-privilege probe to pass. The chosen statement is handed to the prepare hook, and only
 * then is the lock detector disabled for Aurora or given its trial. checkIfAvailable runs each
 * probe through QueryCells and sorts the outcome into three answers.
 */
#include "bw-mysql-metrics/processlist/setup.h"

#include <algorithm>
#include <stdexcept>

#include "log/log.h"
#include "sqldb/errors.h"

namespace bw::bw_mysql_metrics::processlist {

checkIfAvailableRes checkIfAvailable(sqldb::DB& db, const chan::Signal& stop, const std::string& sql,
                                     const std::vector<int>& errors) {
  auto rows = QueryCells(db, stop, sql);
  if (!rows) {
    const Error& e = rows.error();
    // Only a server error whose code is on the given list counts as kListedError. Any other
    // failure, including one caused by stop, is kUnavailable.
    if (sqldb::IsServerError(e) && std::find(errors.begin(), errors.end(), e.Code()) != errors.end()) {
      return kListedError;
    }
    return kUnavailable;
  }
  // A probe that succeeds with zero rows counts the same as a failure.
  return rows->empty() ? kUnavailable : kAvailable;
}

namespace {

// false when the monitoring user lacks PROCESS: recorded, said once, and
// the task ends.
bool privilegeCheck(const SetupInput& in, const SetupHooks& hooks) {
  // PROCESS is treated as missing only when the probe is refused with the listed access-denied
  // code. An empty answer or any other error lets setup go on.
  if (checkIfAvailable(*hooks.db, *hooks.stop, in.commentPrefix + kPrivilegeProbe, {sqldb::kErSpecificAccessDenied}) !=
      kListedError) {
    return true;
  }
  const std::string text = hooks.needsProcessPrivilege ? hooks.needsProcessPrivilege() : std::string();
  if (hooks.checkinWarn) hooks.checkinWarn(text);
  log::Warnln(kNoProcessPrivilege);
  return false;
}

}  // namespace

std::optional<Plan> SetUp(const SetupInput& in, const SetupHooks& hooks, LockDetector& locks) {
  // "true" is handled exactly like "v2".
  if (in.lockDetector == "v2" || in.lockDetector == "true") {
    locks.Enable(in.commentPrefix);
  } else if (in.lockDetector == "false") {
    locks.Disable();
  } else {
    throw std::logic_error(kUnknownLockDetectorValue + in.lockDetector);
  }

  const std::string& q = in.processlistQuery;
  // A bad query option throws after the lock detector's mode has already been set.
  if (q != "auto" && q != "performance_schema" && q != "information_schema" && q != "processlist") {
    throw std::logic_error("unknown processlist-query value " + q);
  }
  sqldb::DB& db = *hooks.db;
  const chan::Signal& stop = *hooks.stop;
  Plan plan;
  // An explicit performance_schema choice skips the probe, because the || short-circuits. The
  // probe under "auto" uses the eight-column statement.
  if (q == "performance_schema" ||
      (q == "auto" && checkIfAvailable(db, stop, in.commentPrefix + kPerfSchemaStatement8, {}) == kAvailable)) {
    plan.method = Method::kPerformanceSchema;
    log::Println(kUsingPerfSchema);
    // Thread ids and the feed both depend on the socket probe returning a row. Without it, the
    // eight-column statement is used and no feed happens, even with a sibling queue.
    if (in.siblingQueue) {
      if (checkIfAvailable(db, stop, in.commentPrefix + kSocketProbe, {}) == kAvailable) {
        plan.nineColumns = true;
        plan.feed = true;
      } else {
        log::Warnln(kSocketDetailsUnavailable);
        if (hooks.socketDetailsSetupRequired) hooks.socketDetailsSetupRequired(kSocketDetailsUnavailable);
      }
    }
    plan.statement = plan.nineColumns ? kPerfSchemaStatement9 : kPerfSchemaStatement8;
    plan.infoKept = kPerfSchemaInfoBytes;
  } else if (q == "information_schema" ||
             (q == "auto" && checkIfAvailable(db, stop, in.commentPrefix + kInformationSchemaStatement, {}) == kAvailable)) {
    plan.method = Method::kInformationSchema;
    log::Warnln(kUsingInformationSchema);
    if (!privilegeCheck(in, hooks)) return std::nullopt;
    plan.statement = kInformationSchemaStatement;
    plan.infoKept = kInformationSchemaInfoBytes;
    plan.portInHost = true;
    // Unlike performance_schema, the feed here follows the sibling queue alone, without a socket
    // probe.
    plan.feed = in.siblingQueue;
  } else {
    plan.method = Method::kShow;
    log::Warnln(kUsingShow);
    if (!privilegeCheck(in, hooks)) return std::nullopt;
    // The SHOW method runs with the lock detector off.
    if (locks.On()) {
      locks.Disable();
      log::Warnln(kNoInformationSchemaLocks);
    }
    plan.statement = kShowStatement;
    plan.portInHost = true;
    plan.feed = in.siblingQueue;
  }

  if (hooks.prepare) {
    // runOnce is true only for SHOW, which is prepared and also run once.
    if (auto s = hooks.prepare(in.commentPrefix + plan.statement, plan.method == Method::kShow); !s) {
      if (hooks.checkinError) hooks.checkinError();
      log::Warnln(s.error());
      return std::nullopt;
    }
  }

  if (locks.On()) {
    // Only an Aurora status known to be false keeps the detector on; unknown disables it too. The
    // test's lock_waits case shows that Check can still disable it after a query error.
    if (!in.isAurora.IsFalse()) {
      locks.Disable();
      log::Warnln(kAuroraLocks);
    } else {
      locks.Check(db, stop);
    }
  }
  return plan;
}

}  // namespace bw::bw_mysql_metrics::processlist
