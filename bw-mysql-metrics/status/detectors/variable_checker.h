#pragma once
// The interface of a variable checker: the latest snapshot of one of the
// server's name/value listings, refreshed at most once per period unless
// forced, with lookups for the other collectors; the variables checker adds
// its blacklisted values and the wait for its first read. The checkers over the
// server are in checkers.h; the detectors and tests code against this.
//
// Threads: Update from one task (lookups may come from any task and wait for
// a read in progress).

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bw-mysql-metrics/status/detectors/variables.h"
#include "chan/signal.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "errors/errors.h"

namespace bw::bw_mysql_metrics::status::detectors {

// The outcome of a successful Update call: read is true when the server was
// read and the snapshot replaced (changes is then the diff, maybe empty);
// false when the gate refused the read (changes empty).
struct Updated {
  ChangeSet changes;
  bool read = false;
};

class VariableChecker {
 public:
  virtual ~VariableChecker() = default;
  virtual std::pair<std::string, bool> GetVariable(std::string_view name) = 0;
  virtual std::map<std::string, std::string> GetVariables(const std::vector<std::string>& names) = 0;
  // Reads when due (or forced); a checker that makes points adds them to
  // sample when one is given. A failed read leaves the snapshot as it was.
  // stop (the calling task's) ends a statement in progress.
  virtual Result<Updated> Update(const chan::Signal& stop, core::ts::Ts now, core::telemetry::Sample* sample,
                                 bool force) = 0;
};

// The variables checker's further operations: the values it keeps apart
// from its snapshot, and the wait for its first complete read.
class BlacklistableVariableChecker : public VariableChecker {
 public:
  // Stores value for a blacklisted name until the next read; other names
  // are ignored.
  virtual void SetBlacklistedVariable(const std::string& name, const std::string& value) = 0;
  // Blocks until a read in which every row was read without trouble (true),
  // or until stop fires first (false).
  virtual bool Wait(const chan::Signal& stop) = 0;
};

}  // namespace bw::bw_mysql_metrics::status::detectors
