#pragma once
// The interface of a variable checker: the latest snapshot of one of the
// server's name/value listings, refreshed at most once per period unless
// forced, with lookups for the other collectors. The checkers over the
// server are in checkers.h; the detectors and tests code against this.
//
// Threads: Update from one task (lookups may come from any task and wait for
// a read in progress).

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bw-mysql-metrics/variables.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "errors/errors.h"

namespace bw::bw_mysql_metrics {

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
  virtual Result<Updated> Update(core::ts::Ts now, core::telemetry::Sample* sample, bool force) = 0;
  // Blocks until the first complete read (variables only).
  virtual void Wait() = 0;
};

}  // namespace bw::bw_mysql_metrics
