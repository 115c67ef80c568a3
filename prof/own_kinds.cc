#include "prof/own_kinds.h"

#include <chrono>
#include <functional>
#include <string>

#include "chan/waits.h"
#include "prof/pprof.h"
#include "prof/threads.h"

namespace bw::prof {
namespace {

// A kind that is a snapshot taken when the interval ends.
class snapshotRecorder final : public Recorder {
 public:
  explicit snapshotRecorder(std::function<std::string()> take) : take_(std::move(take)) {}
  Status Start() override { return Ok(); }
  Result<std::string> Finish() override { return take_(); }

 private:
  std::function<std::string()> take_;
};

// Blocking waits at least this long are always recorded, shorter ones by chance.
constexpr int64_t kBlockRateNanos = 10;
// One contended lock in this many is recorded.
constexpr int kMutexFraction = 10;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string waitsProfile(const std::vector<chan::waits::Record>& records) {
  ProfileBuilder b({{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"}, 1);
  for (const chan::waits::Record& r : records) b.Add(r.stack, {r.count, r.nanos});
  return b.Encode(nowNanos());
}

// Waits in the agent's primitives (block) or contention on their locks
// (mutex), recorded for the life of the recorder; each profile holds all
// recorded since it began.
class waitsRecorder final : public Recorder {
 public:
  waitsRecorder(void (*set)(int64_t), int64_t on, std::vector<chan::waits::Record> (*records)())
      : set_(set), records_(records) {
    set_(on);
  }
  ~waitsRecorder() override { set_(0); }
  Status Start() override { return Ok(); }
  Result<std::string> Finish() override { return waitsProfile(records_()); }

 private:
  void (*set_)(int64_t);
  std::vector<chan::waits::Record> (*records_)();
};

void setMutexFraction(int64_t f) { chan::waits::SetMutexFraction(static_cast<int>(f)); }

}  // namespace

std::unique_ptr<Recorder> OpenOwnKind(std::string_view kind) {
  if (kind == "tasks") return std::make_unique<snapshotRecorder>(TasksProfile);
  if (kind == "threadcreate") return std::make_unique<snapshotRecorder>(ThreadCreateProfile);
  if (kind == "block") {
    return std::make_unique<waitsRecorder>(chan::waits::SetBlockRate, kBlockRateNanos, chan::waits::BlockRecords);
  }
  if (kind == "mutex") {
    return std::make_unique<waitsRecorder>(setMutexFraction, kMutexFraction, chan::waits::MutexRecords);
  }
  return nullptr;
}

}  // namespace bw::prof
