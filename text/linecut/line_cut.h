#pragma once
// The bound on one slow-log line, the same for the local file and the RDS
// download: a line longer than kMaxLineBytes keeps its first kMaxLineBytes
// (one bulk INSERT must not stop the capture, nor fill a queue of lines
// beyond its bounds), with one warning per reader.
//
//   text::linecut::Cutter cutter;
//   line = cutter.Fit(line);                    // a whole line
//   held.append(cutter.Fit(piece, held.size())); // a line read in pieces
//
// Threads: a plain value; one reader at a time.

#include <cstddef>
#include <string_view>

namespace bw::text::linecut {

inline constexpr size_t kMaxLineBytes = 65536;
inline constexpr char kLineCut[] = "slow-log line longer than %d bytes; the rest of it is left out";

class Cutter {
 public:
  // What of piece fits after the held bytes already kept of the same line
  // (held at most kMaxLineBytes); the first cut is logged as a warning.
  std::string_view Fit(std::string_view piece, size_t held = 0);

 private:
  bool logged_ = false;
};

}  // namespace bw::text::linecut
