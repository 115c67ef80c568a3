#pragma once
// The slow log of an RDS MySQL instance, downloaded portion by portion
// through the RDS API and put line by line on the slow-log parser's queue.
//
// The download follows the log by the position marker the API returns,
// notices a rotation of the log files by the names of the two files
// written last, recovers from portions the API refuses as binary data
// (fewer lines per portion, then skipping 1024, 2048, ... bytes, then the
// rest of the file), backs off while throttled, and jumps to the end of
// the log when the feed asks (the log lags too far behind). A refusal is
// told by its code or by its text, so a code the service adds for the same
// answer is still understood. Every
// discontinuity (start, rotation, skipped bytes) is passed on as an empty
// line.
//
// Threads: FetchSlowLogFromRDS is the body of one task; the queues are the
// only state it shares.

#include <cstdint>
#include <string>
#include <string_view>

#include "awsapi/rds.h"
#include "chan/queue.h"
#include "chan/signal.h"
#include "clock/clock.h"
#include "errors/errors.h"
#include "text/line_block.h"

namespace bw::aws::slowlog {

// The lines go over in blocks (text/line_block.h), handed over when full
// and whenever the download would otherwise wait.
using LineQueue = chan::Queue<text::LineBlock>;
using ResetQueue = chan::Queue<bool>;

// What the agent passes: the slow log RDS MySQL writes, and the part of the
// names of its files.
inline constexpr char kLogFile[] = "slowquery/mysql-slowquery.log";
inline constexpr char kLogType[] = "slow";
inline constexpr int64_t kLinesPerPortion = 10000;
inline constexpr int64_t kMinLinesPerPortion = 625;
inline constexpr int64_t kFirstSkip = 1024;

// The log lines, each one as logged.
inline constexpr char kErrGettingFilename[] = "Error getting slowlog filename:";
inline constexpr char kReadingError[] = "Slow log reading error:";
inline constexpr char kSkippingBytes[] = "Slow log reading error [markerAws=%s] will skip %d bytes: %s";
inline constexpr char kSkippingFile[] = "Slow log reading error, skipping file: %s";
inline constexpr char kSkippedBinary[] = "successfully skipped binary data; skipped %d bytes with %d API calls";
inline constexpr char kBinaryGone[] = "binary data disappeared; resetting read parameters";
inline constexpr char kResettingReadPointer[] = "resetting read pointer";
inline constexpr char kAdjustedMarker[] = "adjusted marker %v -> %v";
inline constexpr char kPortionDebug[] = "AdditionalDataPending=%v LogFileData=%v Marker:[%v -> %v] truncated=%v";

// What a portion cut by the service ends with.
inline constexpr std::string_view kTruncationNotice = "\n [Your log message was truncated]\n";

// A parsed position marker: "<fileID>:<markerIdx>".
struct fileIndex {
  int64_t fileID = 0;
  int64_t markerIdx = 0;
  bool operator==(const fileIndex&) const = default;
};

// The marker "<integer>:<decimal offset>" moved on by n bytes; false, the
// marker unchanged, for any other form (or an offset that would overflow).
bool incrementMarker(std::string& marker, int64_t n);

// The error with prefix before its text (its service code kept).
Error wrapError(std::string_view prefix, const Error& err);

// The matching files written in the last 3 hours: the names of the two
// newest concatenated (the file-set identity), and the newest name.
struct FileSet {
  std::string identity;
  std::string newest;
};
Result<FileSet> getSlowlogFilenameHash(awsapi::rds::LogFiles& client, const std::string& instance,
                                       const std::string& pattern, const clock::Clock& clk);

// The file the slow log is written to now: logFile when it is among the
// matching files, else the newest of them.
Result<std::string> getSlowlogFilename(awsapi::rds::LogFiles& client, const std::string& instance,
                                       const std::string& pattern, const std::string& logFile,
                                       const clock::Clock& clk);

// One portion of file from marker (none: only its last line). cur and prev
// are the positions of this and the previous download; marker becomes the
// position of the next one.
struct Portion {
  std::string text;
  bool pending = false;
};
Result<Portion> getSlowLogFromRDS(awsapi::rds::LogFiles& client, const std::string& file, const std::string& instance,
                                  int64_t lines, fileIndex& cur, fileIndex& prev, std::string& marker);

// The download task's body. Puts lines on lines with a blocking send (the
// lines read are handed over before it sleeps, calls the service or
// returns), takes
// reset requests from reset without waiting. Returns when stop fires, when
// it has no file name and finds none, or when the service says the
// instance does not exist; the first listing failing (not cut short by
// stop) ends the process (fatal). client is bound to the instance's region.
void FetchSlowLogFromRDS(LineQueue& lines, ResetQueue& reset, awsapi::rds::LogFiles& client,
                         const std::string& instance, int64_t lineCount, const std::string& logFile,
                         const std::string& pattern, const clock::Clock& clk, const chan::Signal& stop);

}  // namespace bw::aws::slowlog
