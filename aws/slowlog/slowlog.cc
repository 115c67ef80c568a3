#include "aws/slowlog/slowlog.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "awsapi/retry.h"
#include "log/log.h"
#include "text/linecut/line_cut.h"
#include "text/number.h"

namespace bw::aws::slowlog {

namespace {

using namespace std::chrono_literals;
namespace rds = awsapi::rds;

constexpr char kDownloadFailed[] = "DownloadDBLogFilePortion failed: ";
// Compared with the error's service code exactly; this code ends the reader.
constexpr char kInstanceNotFound[] = "DBInstanceNotFound";
// A portion the service will not show as text. Its code has been the one
// for any bad parameter, so the message is what tells this case apart; it
// is taken whatever the code, which the service may change.
constexpr std::string_view kBinaryData = "contains binary data";
// Throttling is told by the services' own codes, and by the word in the
// text for a code not among them (the error's text begins with its code).
constexpr std::string_view kThrottled = "Throttl";
// At most 10 files are asked for, and a listing of 10 or more is refused because more files could
// lie beyond it.
constexpr int64_t kMaxFiles = 10;
// The number of portions that must succeed at a reduced size before the full size is asked for
// again.
constexpr int kReducedSuccessesToRestore = 20;

// "<id>:<offset>" split in two; nullopt without exactly one ':'.
std::optional<std::pair<std::string_view, std::string_view>> splitMarker(std::string_view marker) {
  // "12:345" gives ("12", "345"); "12" and "1:2:3" give nullopt. The parts are not checked to be
  // numbers here.
  const size_t colon = marker.find(':');
  if (colon == std::string_view::npos || marker.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::make_pair(marker.substr(0, colon), marker.substr(colon + 1));
}

bool throttled(const Error& err) {
  return awsapi::Throttled(err) || err.Text().find(kThrottled) != std::string::npos;
}

bool binaryData(const Error& err) { return err.Text().find(kBinaryData) != std::string::npos; }

// Whole seconds only: at 20000.9 s with 3 h ago, the result is (20000 − 10800) × 1000 = 9200000.
int64_t nowMillisMinus(const clock::Clock& clk, std::chrono::seconds ago) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clk.Now().time_since_epoch()) - ago;
  return s.count() * 1000;
}

Result<rds::DescribeDBLogFilesOutput> listFiles(rds::LogFiles& client, const std::string& instance,
                                               const std::string& pattern, const clock::Clock& clk) {
  rds::DescribeDBLogFilesInput in;
  in.DBInstanceIdentifier = instance;
  in.FilenameContains = pattern;
  in.FileLastWritten = nowMillisMinus(clk, 3h);
  in.MaxRecords = kMaxFiles;
  auto out = client.DescribeDBLogFiles(in);
  if (!out) return out;
  if (out->DescribeDBLogFiles.empty()) return Fail("DescribeDBLogFiles returned no files");
  if (static_cast<int64_t>(out->DescribeDBLogFiles.size()) >= kMaxFiles) {
    return Fail("DescribeDBLogFiles returned too many files");
  }
  std::stable_sort(out->DescribeDBLogFiles.begin(), out->DescribeDBLogFiles.end(),
                   [](const rds::DescribeDBLogFilesDetails& a, const rds::DescribeDBLogFilesDetails& b) {
                     return a.LastWritten.value_or(0) > b.LastWritten.value_or(0);
                   });
  return out;
}

// The download task's state and its steps.
class fetcher {
 public:
  fetcher(LineQueue& lines, ResetQueue& reset, rds::LogFiles& client, std::string instance, int64_t lineCount,
          std::string logFile, std::string pattern, const clock::Clock& clk, const chan::Signal& stop)
      : lines_(lines),
        reset_(reset),
        client_(client),
        instance_(std::move(instance)),
        lineCount_(lineCount),
        logFile_(std::move(logFile)),
        pattern_(std::move(pattern)),
        clock_(clk),
        stop_(stop),
        file_(logFile_),
        linesPer_(lineCount) {}

  void Run();
  // Hands the lines held over to the parser.
  void HandOver() { handOver(); }

 private:
  // kCycle restarts Run's loop, kGoOn moves to the next step in the same round, and kEnd stops the
  // reader.
  enum class Next { kCycle, kGoOn, kEnd };
  Next refresh();
  Next followNewest();
  Next downloadFailed(const Error& err);
  void downloaded(const Portion& p);
  void restoreReadParameters();
  bool sleep(std::chrono::nanoseconds d) {
    handOver();
    // Callers treat false as the end of the reader.
    return clock_.SleepFor(d, &stop_);
  }
  void send(std::string_view line);
  void handOver();

  LineQueue& lines_;
  ResetQueue& reset_;
  rds::LogFiles& client_;
  const std::string instance_;
  const int64_t lineCount_;
  const std::string logFile_;
  const std::string pattern_;
  const clock::Clock& clock_;
  const chan::Signal& stop_;

  std::string file_;  // the file being read
  // newest_ is the newest name from the last listing. identity_ is that listing's FileSet
  // identity; it is empty until the first refresh.
  std::string newest_;
  std::string identity_;
  // Empty means no position yet: the next download asks for one line without a marker.
  std::string marker_;
  // cur_ is the position after the last portion and prev_ the one before it; downloaded compares
  // them to tell whether the reader moved.
  fileIndex cur_, prev_;
  bool refresh_ = true;
  int64_t linesPer_;
  // The bytes to jump past the next binary stretch; doubled after each jump.
  int64_t skip_ = kFirstSkip;
  int64_t binaryCalls_ = 0;
  int reducedSuccesses_ = 0;
  text::linecut::Cutter cutter_;
  // Lines not yet handed over; handed over when full and before every wait
  // (a sleep, a call to the service) and at the end.
  text::LineBlock block_;
};

// Finds the file to read, then requires a first listing to succeed. Only a stop during that
// listing ends the reader quietly; any other failure is fatal.
void fetcher::Run() {
  if (file_.empty()) {
    auto found = getSlowlogFilename(client_, instance_, pattern_, logFile_, clock_);
    if (!found) {
      log::Warnln(kErrGettingFilename, found.error());
      return;
    }
    file_ = *found;
  }
  // The listing itself is dropped; identity_ stays empty, so the first refresh sees a new set of
  // files.
  if (auto first = getSlowlogFilenameHash(client_, instance_, pattern_, clock_); !first) {
    // Cancelled by the shutdown: nothing the service said.
    if (stop_.Fired()) return;
    log::Fatalln(kErrGettingFilename, first.error());
  }
  // Empty lines from the file are dropped in downloaded, so an empty line on the queue comes only
  // from here, from a rotation or from a binary-data retreat.
  send("");
  while (!stop_.Fired()) {
    // Lines are handed over at the top of each round, before any call to the service.
    handOver();
    if (refresh_) {
      const Next n = refresh();
      if (n == Next::kEnd) return;
      if (n == Next::kCycle) continue;
    }
    // The listing named a newer file than the one being read.
    if (newest_ != file_) {
      const Next n = followNewest();
      if (n == Next::kEnd) return;
      if (n == Next::kCycle) continue;
    }
    // On success this also advances marker_ and cur_.
    auto portion = getSlowLogFromRDS(client_, file_, instance_, linesPer_, cur_, prev_, marker_);
    if (!portion) {
      if (downloadFailed(portion.error()) == Next::kEnd) return;
      continue;
    }
    downloaded(*portion);
  }
}

fetcher::Next fetcher::refresh() {
  auto set = getSlowlogFilenameHash(client_, instance_, pattern_, clock_);
  if (!set) {
    log::Warnln(kErrGettingFilename, set.error());
    // A missing instance ends the reader. A throttled listing waits 30 s, any other failure 3 s.
    if (set.error().ServiceCode() == kInstanceNotFound) return Next::kEnd;
    return sleep(throttled(set.error()) ? 30s : 3s) ? Next::kCycle : Next::kEnd;
  }
  newest_ = set->newest;
  if (set->identity != identity_ && newest_ == file_) {
    // A new set of files: the one being read was rotated, so its new
    // incarnation is read from the start.
    identity_ = set->identity;
    // An empty marker is kept empty, so a reader that never had a position still starts with the
    // one-line request.
    if (!marker_.empty()) marker_ = "0";
    send("");
    refresh_ = false;
    return Next::kGoOn;
  }
  // No position and no new set of files: wait 3 s and list again, so nothing is read until the
  // identity changes.
  if (marker_.empty()) return sleep(3s) ? Next::kCycle : Next::kEnd;
  return Next::kGoOn;
}

fetcher::Next fetcher::followNewest() {
  auto found = getSlowlogFilename(client_, instance_, pattern_, logFile_, clock_);
  if (!found) {
    log::Warnln(kErrGettingFilename, found.error());
    if (found.error().ServiceCode() == kInstanceNotFound) return Next::kEnd;
    // Clearing newest_ keeps it unequal to file_, so the switch is tried again after the wait
    // unless a refresh sets it first.
    newest_.clear();
    return sleep(3s) ? Next::kCycle : Next::kEnd;
  }
  // A requested file that is still listed is kept; otherwise the newest name is read.
  file_ = newest_ = *found;
  return Next::kGoOn;
}

fetcher::Next fetcher::downloadFailed(const Error& err) {
  // Binary data: portions are halved first, for example 100 lines → 50 → 25, never below
  // kMinLinesPerPortion, and retried at once.
  if (binaryData(err)) {
    ++binaryCalls_;
    if (linesPer_ > kMinLinesPerPortion) {
      linesPer_ = std::max(kMinLinesPerPortion, linesPer_ / 2);
      return Next::kCycle;
    }
    // At the smallest portion the marker jumps skip_ bytes ahead. The guard keeps skip_ * 2 from
    // overflowing. incrementMarker refuses a marker without a numeric id or one whose offset would
    // overflow.
    if (skip_ <= std::numeric_limits<int64_t>::max() / 2 && incrementMarker(marker_, skip_)) {
      log::Warnf(kSkippingBytes, marker_, skip_, err.Text());
      skip_ *= 2;
    } else {
      // Giving up the position: with the marker cleared and identity_ kept, refresh reads nothing
      // more until the listing's identity changes, so the rest of this file is skipped.
      marker_.clear();
      log::Warnf(kSkippingFile, err.Text());
      restoreReadParameters();
    }
    send("");
    refresh_ = true;
    return sleep(3s) ? Next::kCycle : Next::kEnd;
  }
  log::Warnln(kReadingError, err);
  // A deleted instance never comes back: the reader ends instead of asking
  // for ever.
  if (err.ServiceCode() == kInstanceNotFound) return Next::kEnd;
  // A throttled download waits 27 s here plus the 3 s below, 30 s in all, the same as a throttled
  // listing.
  if (throttled(err) && !sleep(27s)) return Next::kEnd;
  restoreReadParameters();
  // Without a marker there is no position to go on from: the next listing
  // must take the end of the file again instead of waiting for a rotation.
  if (marker_.empty()) identity_.clear();
  refresh_ = true;
  return sleep(3s) ? Next::kCycle : Next::kEnd;
}

void fetcher::downloaded(const Portion& p) {
  // A success at reduced size: after jumps, the bytes passed are reported. Jumps of F and 2F leave
  // skip_ at 4F, and 4F − F = 3F. Without jumps, the full size comes back after 20 successes.
  if (linesPer_ < lineCount_) {
    if (skip_ != kFirstSkip) {
      log::Printf(kSkippedBinary, skip_ - kFirstSkip, binaryCalls_);
      restoreReadParameters();
    } else if (++reducedSuccesses_ >= kReducedSuccessesToRestore) {
      log::Println(kBinaryGone);
      restoreReadParameters();
    }
  }
  // The offset grew or the file id changed, so the text is new.
  if (cur_.markerIdx > prev_.markerIdx || cur_.fileID != prev_.fileID) {
    std::string_view text = p.text;
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      // Lines are split on '\n', a trailing '\r' is dropped, empty lines are skipped, and a last
      // line without '\n' is still sent.
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) send(line);
    }
    // A pending true on the reset queue drops the position and identity after this portion's
    // lines, so the next refresh reads the file as new; prev_ is left as it was.
    if (auto r = reset_.TryReceive(); r && *r) {
      log::Println(kResettingReadPointer);
      marker_.clear();
      identity_.clear();
      refresh_ = true;
      return;
    }
    // Caught up with the file: the block is marked idle and the reader waits 5 s. Otherwise the
    // next portion is fetched at once.
    if (!p.pending) {
      block_.MarkIdle();
      sleep(5s);
    }
    // After progress the next round downloads without listing first.
    refresh_ = false;
  } else {
    // No progress: mark idle, wait 5 s, then list again before the next download.
    block_.MarkIdle();
    sleep(5s);
    refresh_ = true;
  }
  prev_ = cur_;
}

void fetcher::restoreReadParameters() {
  linesPer_ = lineCount_;
  skip_ = kFirstSkip;
  binaryCalls_ = 0;
  reducedSuccesses_ = 0;
}

// Lines are bounded like the local file's, so a queue full of them stays
// within bounds.
void fetcher::send(std::string_view line) {
  // The line is cut to fit first; if the block cannot take it, the full block is handed over
  // before the line is added.
  line = cutter_.Fit(line);
  if (!block_.Fits(line)) handOver();
  block_.Add(line);
}

void fetcher::handOver() {
  // An empty block is still sent when it is marked idle.
  if (!block_.Empty() || block_.Idle()) lines_.Send(std::exchange(block_, {}));
}

}  // namespace

bool incrementMarker(std::string& marker, int64_t n) {
  // "3:100" plus 50 gives "3:150". On false the marker is left as it was.
  auto parts = splitMarker(marker);
  if (!parts || !text::ParseNumber<int64_t>(parts->first)) return false;
  auto offset = text::ParseNumber<int64_t>(parts->second);
  if (!offset || n > std::numeric_limits<int64_t>::max() - *offset) return false;
  marker = std::string(parts->first) + ":" + std::to_string(*offset + n);
  return true;
}

Error wrapError(std::string_view prefix, const Error& err) {
  // The service code is kept so the not-found and throttling checks still work after the prefix is
  // added.
  return Error::WithServiceCode(std::string(prefix) + err.Text(), err.ServiceCode());
}

Result<FileSet> getSlowlogFilenameHash(rds::LogFiles& client, const std::string& instance, const std::string& pattern,
                                       const clock::Clock& clk) {
  // The listing is sorted newest first. The identity is the two newest names joined without a
  // separator ("a" and "b" give "ab"), so a rotation that renames files changes it.
  auto out = listFiles(client, instance, pattern, clk);
  if (!out) return Fail(out.error());
  const auto& files = out->DescribeDBLogFiles;
  FileSet set;
  set.newest = files[0].LogFileName.value_or("");
  set.identity = set.newest;
  if (files.size() > 1) set.identity += files[1].LogFileName.value_or("");
  return set;
}

Result<std::string> getSlowlogFilename(rds::LogFiles& client, const std::string& instance, const std::string& pattern,
                                       const std::string& logFile, const clock::Clock& clk) {
  auto out = listFiles(client, instance, pattern, clk);
  if (!out) return Fail(out.error());
  // The requested file wins whenever it is listed, whatever its age.
  for (const auto& f : out->DescribeDBLogFiles) {
    if (!logFile.empty() && f.LogFileName == logFile) return logFile;
  }
  std::string newest = out->DescribeDBLogFiles[0].LogFileName.value_or("");
  // listFiles already refuses an empty listing, so this case is a newest entry without a name.
  if (newest.empty()) return Fail("DescribeDBLogFiles returned no files");
  return newest;
}

Result<Portion> getSlowLogFromRDS(rds::LogFiles& client, const std::string& file, const std::string& instance,
                                  int64_t lines, fileIndex& cur, fileIndex& prev, std::string& marker) {
  rds::DownloadDBLogFilePortionInput in;
  in.DBInstanceIdentifier = instance;
  in.LogFileName = file;
  // Without a marker one line is asked for; with one, lines lines from that position.
  in.NumberOfLines = 1;
  if (!marker.empty()) {
    in.Marker = marker;
    in.NumberOfLines = lines;
  }
  auto out = client.DownloadDBLogFilePortion(in);
  if (!out) return Fail(wrapError(kDownloadFailed, out.error()));
  // Every field the reader relies on must be present; a missing one fails the call like a service
  // error.
  if (!out->LogFileData) return Fail(wrapError(kDownloadFailed, Error("LogFileData is nil")));
  if (!out->AdditionalDataPending) return Fail(wrapError(kDownloadFailed, Error("AdditionalDataPending is nil")));
  if (!out->Marker) return Fail(wrapError(kDownloadFailed, Error("Marker is nil")));
  std::string next = *out->Marker;
  auto parts = splitMarker(next);
  if (!parts) return Fail(wrapError(kDownloadFailed, Error("Marker format not recognized")));
  // The marker is split into cur: the file id, then the offset; a part that is not a number fails
  // the call.
  auto id = text::ParseNumber<int64_t>(parts->first);
  if (!id) {
    return Fail(wrapError(kDownloadFailed, Error("Atoi parsing \"" + std::string(parts->first) + "\": invalid syntax")));
  }
  cur.fileID = *id;
  auto idx = text::ParseNumber<int64_t>(parts->second);
  if (!idx) {
    return Fail(
        wrapError(kDownloadFailed, Error("ParseInt parsing \"" + std::string(parts->second) + "\": invalid syntax")));
  }
  cur.markerIdx = *idx;

  Portion p;
  p.text = std::move(*out->LogFileData);
  p.pending = *out->AdditionalDataPending;
  // A truncated portion ends with the notice. The notice is cut off, then the text back to its
  // last newline. When that newline is at 0 or absent, the text is kept as it is.
  const bool truncated = p.text.ends_with(kTruncationNotice);
  if (truncated) {
    p.text.resize(p.text.size() - kTruncationNotice.size());
    const size_t last = p.text.rfind('\n');
    if (last != std::string::npos && last > 0) p.text.resize(last);
    // The service's marker points past lines it did not send: the next
    // portion starts right after the last whole line kept, counted from
    // where this one started.
    int64_t start = prev.markerIdx;
    bool sameFile = cur.fileID == prev.fileID;
    // The position asked for is the base, with prev_.markerIdx used when there was no readable
    // marker.
    if (in.Marker) {
      if (auto asked = splitMarker(*in.Marker)) {
        auto askedID = text::ParseNumber<int64_t>(asked->first);
        auto askedIdx = text::ParseNumber<int64_t>(asked->second);
        if (askedID && askedIdx) {
          start = *askedIdx;
          sameFile = *askedID == cur.fileID;
        }
      }
    }
    if (sameFile && start > 0) {
      // After the asked "7:1000", 499 kept bytes give "7:1500": the +1 counts the newline cut at
      // the end.
      cur.markerIdx = start + static_cast<int64_t>(p.text.size()) + 1;
      log::Debugf(kAdjustedMarker, next, cur.markerIdx);
      next = std::string(parts->first) + ":" + std::to_string(cur.markerIdx);
    }
  }
  log::Debugf(kPortionDebug, p.pending, p.text.size(), marker, next, truncated);
  // The marker moves only on success; every failure above leaves it where it was.
  marker = std::move(next);
  return p;
}

// Blocks until the reader ends: stop fired, the instance is gone, or the start-up steps failed.
void FetchSlowLogFromRDS(LineQueue& lines, ResetQueue& reset, rds::LogFiles& client, const std::string& instance,
                         int64_t lineCount, const std::string& logFile, const std::string& pattern,
                         const clock::Clock& clk, const chan::Signal& stop) {
  fetcher f(lines, reset, client, instance, lineCount, logFile, pattern, clk, stop);
  f.Run();
  // What was downloaded before the end is still parsed and counted.
  f.HandOver();
}

}  // namespace bw::aws::slowlog
