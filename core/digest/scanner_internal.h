#pragma once
// The digest scanner: one pass over the text, rewriting it in place. The
// write position never passes the read position, so the digest is built in
// the leading part of the caller's buffer.
//
// Sub-queries and further statements are scanned by nested scans on the tail
// of the same buffer. They are kept on an explicit stack of frames, not on the
// call stack, so tens of thousands of nested "(select" levels cannot overflow
// it. Internal to core/digest.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/flags.h"
#include "core/digest/lex_internal.h"

namespace re2 {
class RE2;
}

namespace bw::core::digest {

// Settings and shared outputs of one top-level digest call; every nested scan
// of that call uses the same context.
struct ScanCtx {
  SqlDigestFlags flags;
  bool mysql = false, pgsql = false, cstar = false, ansi = false;
  bool dqString = false;  // the double quote is a string quote
  bool truncMulti = false, noLimit = false;
  char nameValue = '=', tagDelim = ' ';
  Pos maxLen = 0;
  std::vector<Tag>* tags = nullptr;
  std::string* collector = nullptr;  // null unless comments are collected
  const re2::RE2* reSelect = nullptr;
  const re2::RE2* reUpdate = nullptr;
  const re2::RE2* reInsert = nullptr;
  // Some stripping switch can be on: a stripping flag or a column expression
  // is set. Without one a scan leaves its stripping state alone.
  bool stripMaybe = false;
  bool checks = false;  // trap when the write position passes the read position
};

enum class ColumnKind : std::uint8_t { kNone, kSelect, kUpdate };

// Stripping switches and positions of one scan (write positions; -1 unset,
// 0 switched off for the current statement).
struct StripState {
  bool any = false;  // some switch was on at the start of the scan
  bool tables = false, conditions = false;
  bool selCols = false, updCols = false, insCols = false;
  bool selExpr = false, updExpr = false, insExpr = false;
  Pos selStart = -1, selEnd = -1;
  int selDepth = 0;
  bool explainSeen = false;
  Pos updStart = -1, updEnd = -1;
  bool updDepthSet = false;
  int updDepth = 0;
  Pos insPos = -1;
  Pos condStart = -1, condEnd = -1;
  Pos tabStart = -1, tabEnd = -1;
  bool selectSeen = false, tableExpected = false;
  ColumnKind lastCol = ColumnKind::kNone;
  std::string tableBytes;                                // recorded names, back to back
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tableNames;  // offset, length in tableBytes

  void reset();
  // Every switch off: the state of a scan without stripping. Only these
  // fields are read when no switch is on.
  void off() {
    any = tables = tableExpected = false;
    insCols = insExpr = false;
    insPos = -1;
  }
};

// Index of a frame's group ends by a hash of the bytes before them, used by
// the repeated-group rule once a frame has many ends (see groups.cc).
struct GroupEndIndex;
struct GroupEndIndexDeleter {
  void operator()(GroupEndIndex* p) const;
};

// A thread keeps the lists of its frames between calls up to this many
// entries each (a few megabytes at most): enough for the longest sample
// text, whose lists would otherwise be allocated and grown on every call.
inline constexpr std::size_t kKeepEntries = std::size_t{1} << 15;

// What a frame does with the result of the nested scan it started.
enum class Resume : std::uint8_t { kNone, kWordSubquery, kInListSubquery, kMultiStatement };

// One scanner call. Read positions are relative to buf, the start of its
// text; write positions to out, where its digest goes. A top-level scan
// writes over its own text (out == buf). A sub-query's scan writes straight
// to its parent's write position (out <= buf), so its digest is already in
// place when it ends: copying it left at every level would cost the depth
// times the digest length.
struct Frame {
  char* buf = nullptr;
  char* out = nullptr;
  // The bytes of this frame's buffer are laid out as if every scan wrote over
  // its own text (out == buf for it and every scan it starts): an insert
  // column expression may still be matched on the raw buffer, so its bytes
  // must stay what they always were.
  bool rawLayout = false;
  Pos len = 0;    // buffer length, after the look-ahead cut
  Pos limit = 0;  // the scan stops here
  Pos i = 0;      // read position
  Pos w = 0;      // write position
  int depth = 0;
  bool nested = false;
  bool truncated = false;
  bool version = false;  // inside an executable comment
  bool endedByParen = false;
  bool stoppedEarly = false;
  bool done = false;
  bool endsSorted = true;
  // Every start lies after the ends recorded before it; endLevels then says
  // which ends pair with a later start (see repeatedGroups).
  bool levelsValid = true;
  std::vector<Pos> starts;     // group starts
  std::vector<Pos> startMax;   // per start: the largest start up to it
  std::vector<Pos> ends;       // group ends
  std::vector<Pos> endLevels;  // per end: the pairing threshold it passes
  std::unique_ptr<GroupEndIndex, GroupEndIndexDeleter> endIndex;  // null until needed
  // Stripping rewrote the digest from here on (-1: nothing since the index
  // last looked): the bytes before later ends changed.
  Pos endIndexStaleFrom = -1;
  StripState strip;
  Resume resume = Resume::kNone;
  Pos childStart = 0;
  Pos consumed = 0;

  void stop() { i = limit; }
  void put(char c) { out[w++] = c; }
  void putText(std::string_view s) {
    for (char c : s) out[w++] = c;
  }
  std::string_view written() const { return {out, static_cast<std::size_t>(w)}; }
  std::string_view from(Pos p) const { return {buf + p, static_cast<std::size_t>(len - p)}; }
  // Holds nothing that trimming would free.
  bool small() const;
};

// The frames of one call, reused between calls on the same thread.
class FrameStack {
 public:
  Frame& push() {
    if (size_ == frames_.size()) grow();
    if (++size_ > highWater_) highWater_ = size_;
    return *frames_[size_ - 1];
  }
  void pop() { --size_; }
  Frame& top() { return *frames_[size_ - 1]; }
  Frame& parentOfTop() { return *frames_[size_ - 2]; }
  std::size_t size() const { return size_; }
  // Frees frames and lists beyond what ordinary statements need.
  void trim();
  // trim(), when the last call used more than one frame or a large list.
  void trimIfLarge() {
    if (highWater_ <= 1 && !frames_.empty() && frames_[0]->small()) {
      highWater_ = 0;
      return;
    }
    trim();
  }

 private:
  void grow();

  std::vector<std::unique_ptr<Frame>> frames_;
  std::size_t size_ = 0;
  std::size_t highWater_ = 0;  // frames used since the last trim
};

struct ScanResult {
  Pos length = 0;  // the digest is buf[0, length)
  // The flags sit between the positions: next to each other, the two
  // positions would be read from the frame with one wide load, which waits
  // for the frame's two separate stores to reach the cache.
  bool endedByParen = false;
  bool stoppedEarly = false;
  bool truncated = false;
  Pos consumed = 0;
};

// The scanner. delimiters: used when exactly 2 bytes, else the setting.
// tags receives the tags; collector (may be null) the comment bodies.
ScanResult digest(char* buf, Pos len, SqlDigestFlags flags, bool nested, std::string_view delimiters,
                  std::vector<Tag>& tags, std::string* collector);

// Makes the scanner trap when its write position passes its read position
// (for fuzzing and randomised tests).
void setInvariantChecks(bool on);

// ---- shared between the scanner's files ----

// kContinue: the main loop goes on; kChild: a nested scan was pushed; kEnded:
// the loop ended (the end-of-scan steps follow); kStoppedEarly: the
// insert-column rule ended the call (they do not).
enum class Step : std::uint8_t { kContinue, kChild, kEnded, kStoppedEarly };

// Starts a nested scan of parent's buffer from start; the parent resumes with
// `resume` when it ends.
void startChild(ScanCtx& c, FrameStack& st, Frame& parent, Pos start, bool nested, Resume resume);

// Groups and statements.

// The digest ends with suffix, is at least minW bytes long and, with
// checkBefore, the byte before the suffix is not a word byte. Inline, so
// that the comparisons with constant suffixes need no call.
inline bool endsAfterNonWord(const Frame& f, std::string_view suffix, Pos minW, bool checkBefore) {
  const Pos n = static_cast<Pos>(suffix.size());
  if (f.w < minW || !endsWith(f.out, f.w, suffix)) return false;
  return !checkBefore || !isWordByte(static_cast<unsigned char>(f.out[f.w - n - 1]));
}

// With '(' just written: an IN list starts.
inline bool inListApplies(const Frame& f) {
  return (f.w > 4 && endsAfterNonWord(f, "in(", 4, true)) || (f.w > 5 && endsAfterNonWord(f, "in (", 5, true));
}

// With '(' just written: a VALUES or FIELD tuple list starts.
inline bool tupleApplies(const Frame& f) {
  return endsAfterNonWord(f, "value(", 7, true) || endsAfterNonWord(f, "values(", 8, true) ||
         endsAfterNonWord(f, "value (", 8, true) || endsAfterNonWord(f, "values (", 9, true) ||
         endsAfterNonWord(f, "field(", 7, false) || endsAfterNonWord(f, "field (", 8, false);
}

// Records a group start at the write position.
inline void pushStart(Frame& f) {
  if (!f.ends.empty() && f.w <= f.ends.back()) f.levelsValid = false;
  f.startMax.push_back(f.starts.empty() ? f.w : std::max(f.w, f.startMax.back()));
  f.starts.push_back(f.w);
}

Step inList(ScanCtx& c, FrameStack& st, Frame& f);
void tuples(ScanCtx& c, Frame& f);
void arrayRule(Frame& f);
void repeatedGroups(Frame& f);
void resetGroupEndIndex(Frame& f);
// Entries the group-end index holds room for.
std::size_t groupEndIndexCapacity(const Frame& f);
// Frees the group-end index when it holds room for more than kKeepEntries.
void trimGroupEndIndex(Frame& f);

inline bool Frame::small() const {
  return starts.capacity() <= kKeepEntries && startMax.capacity() <= kKeepEntries && ends.capacity() <= kKeepEntries &&
         endLevels.capacity() <= kKeepEntries && strip.tableNames.capacity() <= kKeepEntries &&
         groupEndIndexCapacity(*this) <= kKeepEntries;
}
Step multiStatement(ScanCtx& c, FrameStack& st, Frame& f);
void resumeParent(Frame& parent, const Frame& child);
int alternateQuote(const ScanCtx& c, unsigned char quote);

// Stripping.
void stripInit(const ScanCtx& c, Frame& f);
void trackWord(ScanCtx& c, Frame& f, Pos wordStart);
void trackQuotedIdent(Frame& f, Pos identStart);
void recordDerivedTable(Frame& f);
bool insertColumnRule(ScanCtx& c, Frame& f);
void statementEnd(ScanCtx& c, Frame& f, Pos endPos, bool endOfScan);
std::string buildTablesText(std::vector<std::string_view> names);

}  // namespace bw::core::digest
