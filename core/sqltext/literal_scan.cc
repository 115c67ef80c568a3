#include "core/sqltext/literal_scan_internal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/sqltext/raw_tokens_internal.h"
#include "core/sqltext/secrets.h"
#include "core/sqltext/secrets_internal.h"

namespace bw::core::sqltext::internal {

namespace {

// The scan reads the text once for every reading at the same time. A run
// is one place the lexer can be in (a position and a mode) with the set of
// readings that put it there. A byte whose meaning hangs on a setting
// splits a run by outcome (a backslash in a literal, a byte that is white
// space in some character sets, a versioned comment); a byte that may
// stand for others forks it (a '?' the server shows for a byte it could
// not convert, a byte that may lead a two-byte character); runs that
// reach the same place merge. The literals, numbers and comment bodies the
// runs find are merged as they come and marked in a bitmap of the text once
// no run can reach them: the scan keeps no tokens and no list of spans, and
// its time and memory grow with the text and the runs live at once, not
// with the count of readings.
//
// What keeps it cheap where several runs live the whole way (readings that
// take every literal apart): a split or fork whose outcomes meet again a
// byte later is not made; runs skip the bytes that mean nothing to them in
// a tight loop; a run stops only where it splits, forks or may meet
// another; a byte from 0x80 up that is white space in some character sets
// splits nothing (those readings and the others read on alike: a word
// and the white space between two tokens differ only in that a number may
// start right after white space, and none starts after a byte from 0x80
// up, NumberEnd); and readings whose
// texts end apart (a trailing byte that is
// white space in one character set) read as one run until a step comes
// near the end of the first of them. That step is then taken again from
// where it started, for each end apart, and those runs stay apart. (What
// the step found meanwhile, read to the first end, lies inside what each
// reading finds: only ';' and white space of some set lie between the
// ends, so a literal or comment open to the first end is open to the
// others too.)

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The most bytes past where a step leaves a run (or a run it made) that
// the step may have read, and so depend on where the text ends: a
// versioned comment's marker and six digits, or "--" and the byte after.
constexpr std::size_t kLookahead = 12;

template <std::size_t W>
struct readingSet {
  std::array<std::uint64_t, W> w{};

  bool Empty() const {
    std::uint64_t x = 0;
    for (std::size_t k = 0; k < W; k++) x |= w[k];
    return x == 0;
  }
  bool Meets(const readingSet& o) const {
    std::uint64_t x = 0;
    for (std::size_t k = 0; k < W; k++) x |= w[k] & o.w[k];
    return x != 0;
  }
  // Every reading of this set is in o.
  bool Within(const readingSet& o) const {
    std::uint64_t x = 0;
    for (std::size_t k = 0; k < W; k++) x |= w[k] & ~o.w[k];
    return x == 0;
  }
  readingSet And(const readingSet& o) const {
    readingSet r;
    for (std::size_t k = 0; k < W; k++) r.w[k] = w[k] & o.w[k];
    return r;
  }
  readingSet Minus(const readingSet& o) const {
    readingSet r;
    for (std::size_t k = 0; k < W; k++) r.w[k] = w[k] & ~o.w[k];
    return r;
  }
  void Add(const readingSet& o) {
    for (std::size_t k = 0; k < W; k++) w[k] |= o.w[k];
  }
  void Set(std::size_t i) { w[i / 64] |= std::uint64_t{1} << (i % 64); }
};

enum class mode : std::uint8_t {
  kCode,    // between tokens
  kWord,    // inside a word, its number (if any) found
  kQuoted,  // inside '...', "..." or `...`
};

template <std::size_t W>
struct run {
  std::size_t pos = 0;
  std::size_t begin = 0;     // kQuoted: the opening quote
  std::size_t numberTo = 0;  // a token before it lies in a number found
  // The text's end for the readings of set whose text ends first; laterEnds:
  // set holds readings whose text ends later, which read alike until a
  // step comes near n.
  std::size_t n = 0;
  readingSet<W> set;
  mode m = mode::kCode;
  char quote = 0;            // kQuoted
  bool executable = false;   // inside the body of an executable comment
  bool laterEnds = false;
  bool apart = false;  // read apart by end: meets only runs of the same end

  bool Ended() const { return m == mode::kCode && pos >= n && !laterEnds; }
  // No span this run may still give starts before it (a quoted name gives
  // none).
  std::size_t Floor() const { return m == mode::kQuoted && quote != '`' ? begin : pos; }
  // Runs in the same place read on alike: they merge. (A literal's spans
  // from two openings end alike: the earlier opening covers both.)
  bool SamePlace(const run& o) const {
    return pos == o.pos && m == o.m && executable == o.executable && quote == o.quote &&
           std::max(numberTo, pos) == std::max(o.numberTo, o.pos);
  }
};

// Runs kept by value, in no order, without allocating once the pool has
// grown to the most live at once.
template <typename T>
class pool {
 public:
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& operator[](std::size_t k) { return v_[k]; }
  const T& operator[](std::size_t k) const { return v_[k]; }
  T* begin() { return v_.data(); }
  T* end() { return v_.data() + n_; }
  const T* begin() const { return v_.data(); }
  const T* end() const { return v_.data() + n_; }
  void push(const T& x) {
    if (n_ == v_.size()) grow();
    v_[n_++] = x;
  }
  // The last in place of the k-th.
  void removeAt(std::size_t k) { v_[k] = v_[--n_]; }
  void pop() { n_--; }
  T& back() { return v_[n_ - 1]; }
  void clear() { n_ = 0; }

 private:
  [[gnu::noinline]] void grow() { v_.resize(v_.empty() ? 8 : 2 * v_.size()); }
  std::vector<T> v_;
  std::size_t n_ = 0;
};

// A byte the secret rule trims off a comment's body.
bool bodyBlank(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// ASCII letters, digits, '_' and '$': bytes that go on a word whatever the
// reading.
constexpr auto kAsciiWord = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x80; c++) t[c] = IsWordByte(static_cast<unsigned char>(c));
  return t;
}();

// The bytes a run inside each kind of quote must look at: its quote, a
// backslash, and what may lead a two-byte character with the byte after.
constexpr auto quoteStops(unsigned char q) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) {
    const auto b = static_cast<unsigned char>(c);
    t[c] = b == q || b == '\\' || b == '?' || IsPairLead(b);
  }
  return t;
}
constexpr auto kSingleStops = quoteStops('\'');
constexpr auto kDoubleStops = quoteStops('"');
constexpr auto kBackStops = quoteStops('`');

// What the scan finds, for the output.
enum class found : std::uint8_t {
  kQuoted,
  kNumber,
  kComment,         // a line comment's body, or a "/* */" comment's
  kSkippedComment,  // the body of a versioned comment skipped for its version
  kURL,
};

// The output: spans merged as they come (their starts in any order, but
// never before the floor of the runs still live) and marked in a bitmap of
// the text once no run can reach them any more; the output is written at
// the end, in a string of just its length. (Its length is not known before
// the scan ends, and a string grown as it goes holds twice what it needs,
// or a copy, at some point: the marks cost an eighth of the text.) Only the
// kinds it takes count.
class spanWriter {
 public:
  struct Shape {
    // Only literals in quotes and the bodies of comments but skipped
    // versioned ones; else every kind.
    bool quotedAndComments = false;
    std::string_view literal;  // what a run of spans becomes
    std::string_view url;      // ... when it is only URL passwords
    // A run shorter than literal keeps its first byte when that is a quote
    // (a literal opened at the very end), else becomes a blank.
    bool keepShort = false;
  };
  spanWriter(std::string_view text, std::string& out, Shape shape)
      : text_(text), out_(out), shape_(shape), size_(text.size()) {}

  void Add(std::size_t begin, std::size_t end, found kind) {
    if (begin >= end) return;
    if (shape_.quotedAndComments && kind != found::kQuoted && kind != found::kComment) return;
    const bool literal = kind != found::kURL;
    if (pending_.empty() || pending_.back().end < begin) {
      pending_.push_back({begin, end, literal});
      return;
    }
    span& back = pending_.back();
    if (back.begin <= begin) {
      // The common case: the span the last one grows.
      back.end = std::max(back.end, end);
      back.literal = back.literal || literal;
      return;
    }
    merge({begin, end, literal});
  }

  bool Pending() const { return !pending_.empty(); }
  // A span ends before floor.
  bool DueBefore(std::size_t floor) const { return !pending_.empty() && pending_.front().end < floor; }

  // No span still to come starts before floor: what ends before it is final.
  void WriteBefore(std::size_t floor) {
    if (pending_.empty() || pending_.front().end >= floor) return;
    std::size_t k = 0;
    while (k < pending_.size() && pending_[k].end < floor) mark(pending_[k++]);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
  }

  void Finish() {
    for (const span& s : pending_) mark(s);
    pending_.clear();
    out_.assign(size_, '\0');
    char* o = out_.data();
    // The marks alternate: a span's begin, its end (always before the
    // next begin, as spans that touch are one).
    std::size_t at = 0, begin = 0;
    bool inSpan = false;
    for (std::size_t k = 0; k < marks_.size(); k++) {
      for (std::uint64_t word = marks_[k]; word != 0; word &= word - 1) {
        const std::size_t p = k * 64 + static_cast<std::size_t>(std::countr_zero(word));
        inSpan = !inSpan;
        if (inSpan) {
          begin = p;
          continue;
        }
        std::memcpy(o, text_.data() + at, begin - at);
        o += begin - at;
        const std::string_view with = replacement(begin, p);
        std::memcpy(o, with.data(), with.size());
        o += with.size();
        at = p;
      }
    }
    std::memcpy(o, text_.data() + at, text_.size() - at);
  }

 private:
  struct span {
    std::size_t begin, end;
    bool literal;
  };
  // pending_ holds disjoint spans in order, rarely more than two: s
  // merges with those it overlaps or touches.
  [[gnu::noinline]] void merge(span s) {
    std::size_t last = pending_.size();
    while (last > 0 && pending_[last - 1].begin > s.end) last--;
    std::size_t first = last;
    while (first > 0 && pending_[first - 1].end >= s.begin) {
      const span& p = pending_[--first];
      s.begin = std::min(s.begin, p.begin);
      s.end = std::max(s.end, p.end);
      s.literal = s.literal || p.literal;
    }
    const auto at = pending_.begin() + static_cast<std::ptrdiff_t>(first);
    if (last == first + 1) {
      *at = s;
      return;
    }
    pending_.erase(at, pending_.begin() + static_cast<std::ptrdiff_t>(last));
    pending_.insert(pending_.begin() + static_cast<std::ptrdiff_t>(first), s);
  }
  // What the span [begin, end) becomes.
  std::string_view replacement(std::size_t begin, std::size_t end) const {
    const bool url = !urls_.empty() && (urls_[begin / 64] >> (begin % 64) & 1) != 0;
    const std::string_view with = url ? shape_.url : shape_.literal;
    if (shape_.keepShort && end - begin < with.size()) {
      const char c = text_[begin];
      return c == '\'' || c == '"' ? text_.substr(begin, 1) : std::string_view(" ");
    }
    return with;
  }
  void mark(const span& s) {
    if (marks_.empty()) marks_.assign(text_.size() / 64 + 1, 0);
    marks_[s.begin / 64] ^= std::uint64_t{1} << (s.begin % 64);
    marks_[s.end / 64] ^= std::uint64_t{1} << (s.end % 64);
    if (!s.literal) {
      if (urls_.empty()) urls_.assign(text_.size() / 64 + 1, 0);
      urls_[s.begin / 64] |= std::uint64_t{1} << (s.begin % 64);
    }
    size_ = size_ - (s.end - s.begin) + replacement(s.begin, s.end).size();
  }
  std::string_view text_;
  std::string& out_;
  Shape shape_;
  std::vector<span> pending_;
  std::vector<std::uint64_t> marks_;  // where each span written begins and ends
  std::vector<std::uint64_t> urls_;   // where each span of URL passwords alone begins
  std::size_t size_;                  // the output's length, as written so far
};
// Keep: a "/* */" comment that every reading finds alike is no span (the
// caller makes sure no place is read both ways: a fork holds the same
// readings); the scan that does not keep them pays nothing for it.
template <std::size_t W, bool Keep>
class scanner {
  using set = readingSet<W>;
  using run_t = run<W>;

 public:
  // bothWays: each place where a byte may stand for others is read both
  // ways; else every byte is taken as itself.
  scanner(std::string_view text, const std::vector<RawReading>& readings, bool bothWays, std::string& out,
          spanWriter::Shape shape)
      : text_(text),
        bytes_(reinterpret_cast<const unsigned char*>(text.data())),
        readings_(readings),
        bothWays_(bothWays),
        w_(text, out, shape),
        urls_(text) {
    for (std::size_t k = 0; k < readings_.size(); k++) all_.Set(k);
    escapes_[0] = where([&](const RawReading& r) { return QuoteEscapes(r, '\''); });
    escapes_[1] = where([&](const RawReading& r) { return QuoteEscapes(r, '"'); });
    // The readings by where their text ends, nearest first.
    for (std::size_t k = 0; k < readings_.size(); k++) {
      const std::size_t n = TrimmedEnd(text_, readings_[k]);
      auto e = std::find_if(ends_.begin(), ends_.end(), [&](const end& x) { return x.n == n; });
      if (e == ends_.end()) e = ends_.insert(ends_.end(), {n, set{}});
      e->readings.Set(k);
    }
    std::sort(ends_.begin(), ends_.end(), [](const end& a, const end& b) { return a.n < b.n; });
  }

  void Run();

 private:
  unsigned char at(std::size_t i, std::size_t n) const { return i < n ? bytes_[i] : 0; }

  template <typename Pred>
  set where(Pred pred) const {
    set r;
    for (std::size_t k = 0; k < readings_.size(); k++) {
      if (pred(readings_[k])) r.Set(k);
    }
    return r;
  }
  const set& escapesMask(char quote) const { return escapes_[quote == '\'' ? 0 : 1]; }
  const set& blankMask(unsigned char c) {
    const std::size_t k = c - 0x80u;
    if (!blankKnown_[k]) {
      blank_[k] = where([&](const RawReading& r) { return IsBlank(r, c); });
      blankKnown_[k] = true;
    }
    return blank_[k];
  }
  const set& dashMask(unsigned char c) {
    const std::size_t k = c - 0x7fu;
    if (!dashKnown_[k]) {
      dash_[k] = where([&](const RawReading& r) { return StartsDashComment(r, c); });
      dashKnown_[k] = true;
    }
    return dash_[k];
  }
  // opening: where the comment's opening ends (CommentOpeningEnd).
  const std::vector<std::pair<VersionedComment, set>>& versionedGroups(std::size_t i, std::size_t n,
                                                                        std::size_t& opening);

  // r.n and r.laterEnds for r.set.
  void setEnds(run_t& r) const {
    if (ends_.size() == 1) {
      r.n = ends_[0].n;
      r.laterEnds = false;
      return;
    }
    for (const end& e : ends_) {
      if (!r.set.Meets(e.readings)) continue;
      r.n = e.n;
      r.laterEnds = !r.set.Within(e.readings);
      return;
    }
  }
  void setSet(run_t& r, const set& s) const {
    r.set = s;
    setEnds(r);
  }
  // Keeps in r the readings of mask and hands the others on as a run of
  // their own in the same place; false when r holds none of mask.
  bool keepOnly(run_t& r, const set& mask);
  // A run like r, elsewhere, to read on after this step.
  void fork(const run_t& r) { made_.push(r); }
  // A step from was read up to near the end of its readings whose text
  // ends first: it is taken again from was for each end apart (r and runs
  // in made_).
  void splitByEnd(run_t& r, const run_t& was);

  // A '?' or a byte that may lead a two-byte character at i, before '`':
  // the two as one character of a word, for the readings in which the
  // byte is no white space.
  void pairBeforeBackquote(const run_t& r, std::size_t i) {
    run_t other = r;
    if (other.m == mode::kCode) number(other, i);
    if (bytes_[i] >= 0x80) setSet(other, other.set.Minus(blankMask(bytes_[i])));
    if (other.set.Empty()) return;
    other.m = mode::kWord;
    other.pos = i + 2;
    fork(other);
  }
  void stepCode(run_t& r);
  void stepWord(run_t& r);
  void stepQuoted(run_t& r);
  void step(run_t& r) {
    switch (r.m) {
      case mode::kCode:
        stepCode(r);
        break;
      case mode::kWord:
        stepWord(r);
        break;
      case mode::kQuoted:
        stepQuoted(r);
        break;
    }
  }
  // Puts r among the live runs (merged into one in its place, if any).
  void add(const run_t& r);
  // The same for the run in slot, which read on.
  void place(std::uint32_t slot);
  // Where among order_ a run at pos goes; into a run there that it may
  // merge with (merge true), if any.
  std::size_t find(const run_t& r, bool& merged);
  // A run waiting where r is, furthest behind of all, that r would merge
  // with.
  bool meetsWaiting(const run_t& r) const {
    for (std::size_t j = order_.size(); j > 0 && order_[j - 1].pos == r.pos; j--) {
      if (mayMerge(slots_[order_[j - 1].slot], r)) return true;
    }
    return false;
  }
  static bool mayMerge(const run_t& o, const run_t& r) {
    return o.SamePlace(r) && !((o.apart || r.apart) && (o.laterEnds || r.laterEnds || o.n != r.n));
  }
  // Writes what no run can reach any more, when something may be due:
  // the floor of the live runs and r (when not null) lies at or before
  // the least of their positions, least.
  void flushDue(const run_t* r, std::size_t least) {
    if (!w_.DueBefore(least) && nextURL_ >= least && (!Keep || !sharedDue(least))) return;
    std::size_t floor = r != nullptr ? r->Floor() : kNone;
    for (const entry& e : order_) floor = std::min(floor, slots_[e.slot].Floor());
    flush(floor);
  }
  void flush(std::size_t floor) {
    if (floor > nextURL_) {
      urls_.AddBefore(floor, [this](std::size_t b, std::size_t e) { w_.Add(b, e, found::kURL); });
      nextURL_ = urls_.NextBegin();
    }
    if (Keep && !shared_.empty()) settleShared(floor);
    w_.WriteBefore(floor);
  }
  // How a comment's body ends: a line comment's at the line's end, a
  // "/* */" comment's at the first "*/", a versioned comment's that the
  // reading skips for its version where its nested "/* */" allows.
  enum class commentKind : std::uint8_t { kLine, kBlock, kSkipped };
  [[gnu::noinline]] void comment(std::size_t begin, std::size_t end, commentKind kind, const run_t& r);

  // A "/* */" comment's body, while Keep: the readings that found it so
  // far.
  struct shared {
    std::size_t begin, end;
    set readings;
  };
  // Adds readings to the comment's entry in to, which is in order of body
  // (runs find comments mostly in the order of the text: at its end).
  [[gnu::noinline]] static void note(std::vector<shared>& to, std::size_t begin, std::size_t end,
                                     const set& readings) {
    const auto at = std::lower_bound(to.begin(), to.end(), std::pair(begin, end), [](const shared& s, const auto& k) {
      return std::pair(s.begin, s.end) < k;
    });
    if (at != to.end() && at->begin == begin && at->end == end) {
      at->readings.Add(readings);
      return;
    }
    to.insert(at, {begin, end, readings});
  }
  [[gnu::noinline]] void commitTentative() {
    for (const shared& t : tentative_) note(shared_, t.begin, t.end, t.readings);
    tentative_.clear();
  }
  bool sharedDue(std::size_t least) const { return !shared_.empty() && shared_.front().begin < least; }
  // No run can find a comment whose body starts before floor any more: one
  // that some reading did not find alike is a span.
  [[gnu::noinline]] void settleShared(std::size_t floor) {
    std::size_t k = 0;
    for (; k < shared_.size() && shared_[k].begin < floor; k++) {
      if (!all_.Within(shared_[k].readings)) w_.Add(shared_[k].begin, shared_[k].end, found::kComment);
    }
    shared_.erase(shared_.begin(), shared_.begin() + static_cast<std::ptrdiff_t>(k));
  }
  std::size_t afterLineComment(std::size_t from, std::size_t n);
  std::size_t blockEnd(std::size_t from, std::size_t n);
  // A token starts at p: the number there, unless p lies in one found;
  // true when r has gone past a number there.
  bool number(run_t& r, std::size_t p) {
    if (p < r.numberTo) return false;
    const unsigned char c = bytes_[p];
    if ((c < '0' || c > '9') && c != '.') return false;  // no number starts otherwise
    const std::size_t end = NumberEnd(text_, p);
    if (end == p) return false;
    w_.Add(p, end, found::kNumber);
    r.numberTo = end;
    if (r.m != mode::kCode) return false;
    r.pos = end;
    return true;
  }

  // A byte from 0x80 up at i that r reads on in as a word's: where some
  // of r's readings take it for white space, a number may start after it,
  // found for all (the others read a word there and find none). r reads
  // on as the others do, whose word may end inside that number and a
  // number of theirs start there ("\xff9e+9e+44": 9e+44 after the word
  // \xff9e, where the others read 9e+9): that one is found too.
  void numberAfterBlank(run_t& r, std::size_t i) {
    if (i + 1 >= r.n || !IsBlankInSomeSet(bytes_[i])) return;
    const unsigned char next = bytes_[i + 1];
    if ((next < '0' || next > '9') && next != '.') return;
    if (r.set.And(blankMask(bytes_[i])).Empty()) return;
    const std::size_t numberTo = r.numberTo;
    number(r, i + 1);
    r.numberTo = numberTo;
  }

  struct end {
    std::size_t n;
    set readings;
  };

  std::string_view text_;
  const unsigned char* bytes_;
  const std::vector<RawReading>& readings_;
  const bool bothWays_;
  set all_;
  spanWriter w_;
  URLPasswordCursor urls_;
  std::size_t nextURL_ = 0;
  std::vector<end> ends_;
  // The live runs: in slots that stay put, and by position, the furthest
  // behind last (so that picking it, and putting a run that read on back
  // among the few it passed, costs little).
  struct entry {
    std::size_t pos;
    std::uint32_t slot;
  };
  std::vector<run_t> slots_;
  std::vector<std::uint32_t> free_;
  std::vector<entry> order_;
  pool<run_t> made_;  // split or forked off by the step under way
  std::vector<shared> shared_;  // in order of body
  // Found by the step under way, which may be taken again for each end
  // apart (splitByEnd): the readings of a run whose text ends later may not
  // find the comment alike.
  std::vector<shared> tentative_;
  // What the text's bytes mean to each reading, asked once per kind of byte.
  std::array<set, 2> escapes_;
  std::array<set, 128> blank_;  // 0x80 up
  std::bitset<128> blankKnown_;
  std::array<set, 129> dash_;  // 0x7F up
  std::bitset<129> dashKnown_;
  // By the marker and its digits (versionedKey): a text may name only a
  // few versions.
  std::vector<std::pair<std::uint32_t, std::vector<std::pair<VersionedComment, set>>>> versioned_;
  // Ends of lines and comments, asked again by runs that meet there.
  std::size_t lineFrom_ = 1, lineTo_ = 0, lineN_ = 0;
  std::size_t blockFrom_ = 1, blockTo_ = 0, blockN_ = 0;
  std::size_t trimmedOf_ = 0, trimmedTo_ = 0;
};

// How each reading takes the "/*!" or "/*M!" at i, grouped by outcome.
template <std::size_t W, bool Keep>
const std::vector<std::pair<VersionedComment, readingSet<W>>>& scanner<W, Keep>::versionedGroups(std::size_t i,
                                                                                                 std::size_t n,
                                                                                                 std::size_t& opening) {
  // Its outcome hangs on the marker ("!" or "M!", or "M" alone: a plain
  // comment) and the digits after it, up to six and up to n, which name a
  // version when there are five or more.
  const std::size_t body = at(i + 2, n) == '!' ? i + 3 : at(i + 3, n) == '!' ? i + 4 : i + 2;
  std::uint32_t digits = 0, value = 0;
  while (digits < 6 && body + digits < n && bytes_[body + digits] >= '0' && bytes_[body + digits] <= '9') {
    value = value * 10 + (bytes_[body + digits++] - '0');
  }
  if (digits < 5) digits = value = 0;
  // The marker and every digit some reading takes for the version.
  opening = body + digits;
  const std::uint32_t key = static_cast<std::uint32_t>(body - i) << 24 | digits << 20 | value;
  for (const auto& [k, groups] : versioned_) {
    if (k == key) return groups;
  }
  const std::string_view text = text_.substr(i, std::min<std::size_t>(11, n - i));
  std::vector<std::pair<VersionedComment, set>> groups;
  for (std::size_t k = 0; k < readings_.size(); k++) {
    const VersionedComment o = VersionedCommentAt(text, 0, readings_[k]);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == o; });
    if (g == groups.end()) g = groups.insert(groups.end(), {o, set{}});
    g->second.Set(k);
  }
  versioned_.emplace_back(key, std::move(groups));
  return versioned_.back().second;
}

template <std::size_t W, bool Keep>
bool scanner<W, Keep>::keepOnly(run_t& r, const set& mask) {
  if (r.set.Within(mask)) return true;
  const set in = r.set.And(mask);
  if (in.Empty()) return false;
  run_t other = r;
  setSet(other, r.set.Minus(mask));
  made_.push(other);
  setSet(r, in);
  return true;
}

template <std::size_t W, bool Keep>
void scanner<W, Keep>::splitByEnd(run_t& r, const run_t& was) {
  made_.clear();
  for (const end& e : ends_) {
    const set in = was.set.And(e.readings);
    if (in.Empty()) continue;
    run_t part = was;
    part.set = in;
    part.n = e.n;
    part.laterEnds = false;
    part.apart = true;
    made_.push(part);
  }
  r = made_.back();
  made_.pop();
}

// Where reading goes on after the line comment that starts at from: past
// its line feed, at a NUL byte, or at the end. Runs that meet on one line
// (a comment that may or may not start at each "--?") ask alike.
template <std::size_t W, bool Keep>
std::size_t scanner<W, Keep>::afterLineComment(std::size_t from, std::size_t n) {
  std::size_t eol;
  if (n == lineN_ && from >= lineFrom_ && from <= lineTo_) {
    eol = lineTo_;
  } else {
    eol = from;
    while (eol < n && bytes_[eol] != '\n' && bytes_[eol] != '\0') eol++;
    lineFrom_ = from;
    lineTo_ = eol;
    lineN_ = n;
  }
  return eol;
}

// The "*/" that ends a comment whose body starts at from; n when none.
template <std::size_t W, bool Keep>
std::size_t scanner<W, Keep>::blockEnd(std::size_t from, std::size_t n) {
  if (n == blockN_ && from >= blockFrom_ && from <= blockTo_) return blockTo_;
  const std::size_t close = std::min(text_.substr(0, n).find("*/", from), n);
  blockFrom_ = from;
  blockTo_ = close;
  blockN_ = n;
  return close;
}

// A comment's body [begin, end), without the blanks at either end, found
// by r.
template <std::size_t W, bool Keep>
void scanner<W, Keep>::comment(std::size_t begin, std::size_t end, commentKind kind, const run_t& r) {
  while (begin < end && bodyBlank(bytes_[begin])) begin++;
  if (begin == end) return;
  std::size_t last = end;
  if (end == trimmedOf_) {
    last = trimmedTo_;  // comments of many runs end alike
  } else {
    while (last > 0 && bodyBlank(bytes_[last - 1])) last--;
    trimmedOf_ = end;
    trimmedTo_ = last;
  }
  last = std::max(last, begin);
  if (Keep && kind == commentKind::kBlock) {
    note(r.laterEnds ? tentative_ : shared_, begin, last, r.set);
    return;
  }
  w_.Add(begin, last, kind == commentKind::kSkipped ? found::kSkippedComment : found::kComment);
}

template <std::size_t W, bool Keep>
std::size_t scanner<W, Keep>::find(const run_t& r, bool& merged) {
  std::size_t k = order_.size();
  while (k > 0 && order_[k - 1].pos < r.pos) k--;
  for (std::size_t j = k; j > 0 && order_[j - 1].pos == r.pos; j--) {
    run_t& o = slots_[order_[j - 1].slot];
    if (!mayMerge(o, r)) continue;
    o.set.Add(r.set);
    setEnds(o);
    o.apart = o.apart || r.apart;
    o.begin = std::min(o.begin, r.begin);
    o.numberTo = std::min(o.numberTo, r.numberTo);
    merged = true;
    return k;
  }
  merged = false;
  return k;
}

template <std::size_t W, bool Keep>
void scanner<W, Keep>::place(std::uint32_t slot) {
  const run_t& r = slots_[slot];
  bool merged;
  const std::size_t k = r.Ended() ? 0 : find(r, merged);
  if (r.Ended() || merged) {
    free_.push_back(slot);
    return;
  }
  // r lands near the back, having just passed the runs behind it.
  order_.push_back({r.pos, slot});
  for (std::size_t j = order_.size() - 1; j > k; j--) std::swap(order_[j], order_[j - 1]);
}

template <std::size_t W, bool Keep>
void scanner<W, Keep>::add(const run_t& r) {
  if (r.Ended()) return;
  bool merged;
  const std::size_t k = find(r, merged);
  if (merged) return;
  std::uint32_t slot;
  if (free_.empty()) {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back(r);
  } else {
    slot = free_.back();
    free_.pop_back();
    slots_[slot] = r;
  }
  order_.push_back({r.pos, slot});
  for (std::size_t j = order_.size() - 1; j > k; j--) std::swap(order_[j], order_[j - 1]);
}

// Reads on from r's place (kCode) to the end of one token or comment.
template <std::size_t W, bool Keep>
void scanner<W, Keep>::stepCode(run_t& r) {
  const std::size_t n = r.n;
  std::size_t& i = r.pos;
  while (i < n) {
    const unsigned char c = bytes_[i];
    if (kAsciiWord[c]) {
      // Past a number it found: nothing in a number changes how the text
      // reads on, and after one a word and white space read alike (see
      // the top of this file).
      if (number(r, i)) return;
      r.m = mode::kWord;
      i++;
      return;
    }
    if (c != 0 && c <= 0x20) {
      i++;
      continue;
    }
    if (c == '/' && at(i + 1, n) == '*') {
      VersionedComment v;  // a plain comment
      // Its opening stays whole, marker and version, however this reading
      // takes it (as a plain comment, or with a shorter version).
      std::size_t opening = i + 2;
      if (at(i + 2, n) == '!' || at(i + 2, n) == 'M') {
        // Each group of readings takes it its own way: r goes on with the
        // first group it holds, the rest of it as a run of its own read
        // here again.
        for (const auto& [o, mask] : versionedGroups(i, n, opening)) {
          if (!keepOnly(r, mask)) continue;
          v = o;
          break;
        }
      }
      if (v.executes) {
        r.executable = true;
        i += v.body;
        continue;
      }
      const std::size_t close =
          v.plain ? blockEnd(i + v.body, n) : SkippedCommentEnd(text_.substr(0, n), i + v.body);
      comment(std::min(std::max(i + v.body, opening), close), close,
              v.plain ? commentKind::kBlock : commentKind::kSkipped, r);
      i = close == n ? n : close + 2;
      return;
    }
    if (r.executable && c == '*' && at(i + 1, n) == '/') {
      r.executable = false;
      i += 2;
      continue;
    }
    bool lineComment = c == '#';
    if (c == '-' && at(i + 1, n) == '-') {
      const unsigned char d = at(i + 2, n);
      lineComment = i + 2 >= n || d <= 0x20 || (d >= 0x7f && keepOnly(r, dashMask(d)));
      if (!lineComment && d == '?' && bothWays_) {
        // '?' may stand for a byte that starts the comment: read both ways.
        run_t other = r;
        const std::size_t eol = afterLineComment(i, n);
        comment(i + 2, eol, commentKind::kLine, r);
        other.pos = eol == n ? n : eol + (bytes_[eol] == '\n' ? 1 : 0);
        fork(other);
      }
    }
    if (lineComment) {
      const std::size_t eol = afterLineComment(i, n);
      comment(c == '#' ? i + 1 : i + 2, eol, commentKind::kLine, r);
      i = eol == n ? n : eol + (bytes_[eol] == '\n' ? 1 : 0);
      return;
    }
    if (c == '\'' || c == '"' || c == '`') {
      r.m = mode::kQuoted;
      r.quote = static_cast<char>(c);
      r.begin = i++;
      return;
    }
    // A '?' or a byte that may lead a two-byte character, before '`', may
    // be one character with it: a word. (The byte after is asked first: it
    // is seldom a backquote.)
    if (bothWays_ && i + 1 < n && bytes_[i + 1] == '`' && (c == '?' || IsPairLead(c))) pairBeforeBackquote(r, i);
    if (number(r, i)) return;
    // A byte from 0x80 up starts a word, also where it is white space: the
    // readings that take it so read on alike (see the top of this file).
    if (c >= 0x80) {
      r.m = mode::kWord;
      numberAfterBlank(r, i);
    }
    i++;
    return;
  }
}

// Reads on to the end of the word r is in.
template <std::size_t W, bool Keep>
void scanner<W, Keep>::stepWord(run_t& r) {
  const std::size_t n = r.n;
  std::size_t& j = r.pos;
  while (j < n) {
    while (j < n && kAsciiWord[bytes_[j]]) j++;
    if (j == n) break;
    const unsigned char c = bytes_[j];
    if (bothWays_ && j + 1 < n && bytes_[j + 1] == '`' && (c == '?' || IsPairLead(c))) {
      pairBeforeBackquote(r, j);
    }
    if (c < 0x80) break;
    numberAfterBlank(r, j);
    j++;  // also where it is white space (see the top of this file)
  }
  r.m = mode::kCode;
}

// Reads on to the end of the quoted part r is in, or to where it splits or
// forks.
template <std::size_t W, bool Keep>
void scanner<W, Keep>::stepQuoted(run_t& r) {
  const std::size_t n = r.n;
  const char q = r.quote;
  const unsigned char second = q == '`' ? '`' : '\\';
  const auto& stops = q == '\'' ? kSingleStops : q == '"' ? kDoubleStops : kBackStops;
  // The readings in which a backslash escapes here.
  const set escapes = q == '`' ? set{} : r.set.And(escapesMask(q));
  const bool someEscape = !escapes.Empty();
  const bool allEscape = someEscape && r.set.Within(escapes);
  // Whether the byte at k may mean more than a byte of the literal to r.
  auto stopsAt = [&](std::size_t k) { return k < n && stops[bytes_[k]]; };
  std::size_t& j = r.pos;
  while (j < n) {
    while (j < n && !stops[bytes_[j]]) j++;
    if (j == n) break;
    const unsigned char d = bytes_[j];
    if (bothWays_ && (d == '?' || IsPairLead(d)) && j + 1 < n && bytes_[j + 1] == second) {
      if (q == '`') {
        // The two as one character, and the '`' as itself.
        run_t other = r;
        other.pos = j + 2;
        fork(other);
        j++;
        return;
      }
      // The two as one character, or the first alone and the backslash
      // escaping the byte after: the readings without escapes are then at
      // j + 2 too, those with them at j + 3, which a plain byte at j + 2
      // brings the others to.
      if (!someEscape || j + 2 >= n) {
        j += 2;
        continue;
      }
      if (!stopsAt(j + 2)) {
        j += 3;
        continue;
      }
      run_t other = r;
      setSet(other, escapes);
      other.pos = j + 3;
      fork(other);
      j += 2;
      return;
    }
    if (d == '\\' && q != '`') {
      // An escape skips the byte after it; without escapes, a plain byte
      // after it brings the readings to the same place.
      if (allEscape || (someEscape && !stopsAt(j + 1))) {
        j += 2;
        continue;
      }
      if (!someEscape) {
        j++;
        continue;
      }
      run_t other = r;
      setSet(other, r.set.Minus(escapes));
      other.pos = j + 1;
      fork(other);
      setSet(r, escapes);
      j += 2;
      return;
    }
    if (d == static_cast<unsigned char>(q)) {
      if (j + 1 < n && bytes_[j + 1] == d) {
        j += 2;
        continue;
      }
      j++;
      if (q != '`') w_.Add(r.begin, j, found::kQuoted);
      r.m = mode::kCode;
      r.quote = 0;
      r.begin = 0;
      return;
    }
    j++;  // a '?' or a lead byte not before the second
  }
  j = n;  // open to the end
  if (q != '`') w_.Add(r.begin, n, found::kQuoted);
  r.m = mode::kCode;
  r.quote = 0;
  r.begin = 0;
}

template <std::size_t W, bool Keep>
void scanner<W, Keep>::Run() {
  {
    run_t r;
    r.set = all_;
    setEnds(r);
    add(r);
  }
  nextURL_ = urls_.NextBegin();
  run_t was;
  while (!order_.empty()) {
    // The run furthest behind reads first, so that runs meet where they can.
    const std::uint32_t slot = order_.back().slot;
    order_.pop_back();
    run_t& r = slots_[slot];
    made_.clear();
    // r reads on while it is still the run furthest behind (or level only
    // with runs it cannot merge with) and makes no other: no run can meet
    // it before then.
    const std::size_t others = order_.empty() ? kNone : order_.back().pos;
    for (;;) {
      const bool laterEnds = r.laterEnds;
      if (laterEnds) was = r;
      step(r);
      if (laterEnds) {
        std::size_t reach = r.pos;
        for (const run_t& m : made_) reach = std::max(reach, m.pos);
        if (reach + kLookahead >= was.n) {
          splitByEnd(r, was);
          if (Keep) tentative_.clear();
        }
      }
      if (Keep && !tentative_.empty()) commitTentative();
      // A literal r is still in ends no sooner than here: spans inside it
      // from other runs merge now, rather than wait for its end.
      if (r.m == mode::kQuoted && r.quote != '`' && r.pos > r.begin + 1) w_.Add(r.begin, r.pos, found::kQuoted);
      if (!made_.empty() || r.Ended() || r.pos > others || (r.pos == others && meetsWaiting(r))) break;
      // What lies behind every run is final.
      flushDue(&r, r.pos);
    }
    place(slot);  // r is no more to be used
    for (const run_t& m : made_) add(m);
    if (w_.Pending() || nextURL_ != kNone || (Keep && !shared_.empty())) {
      flushDue(nullptr, order_.empty() ? kNone : order_.back().pos);
    }
  }
  flush(kNone);
  w_.Finish();
}

template <std::size_t W, bool Keep>
void scan(std::string_view text, const std::vector<RawReading>& readings, bool bothWays, std::string& out,
          spanWriter::Shape shape) {
  scanner<W, Keep>(text, readings, bothWays, out, shape).Run();
}

// The scan with reading sets as wide as the readings need.
void scanAll(std::string_view text, const std::vector<RawReading>& readings, bool bothWays, std::string& out,
             spanWriter::Shape shape, bool keepShared = false) {
  static_assert(kMaxSettingReadings <= 512);
  const std::size_t k = readings.size();
  if (keepShared) {
    if (k <= 64) return scan<1, true>(text, readings, bothWays, out, shape);
    if (k <= 128) return scan<2, true>(text, readings, bothWays, out, shape);
    if (k <= 256) return scan<4, true>(text, readings, bothWays, out, shape);
    return scan<8, true>(text, readings, bothWays, out, shape);
  }
  if (k <= 64) return scan<1, false>(text, readings, bothWays, out, shape);
  if (k <= 128) return scan<2, false>(text, readings, bothWays, out, shape);
  if (k <= 256) return scan<4, false>(text, readings, bothWays, out, shape);
  scan<8, false>(text, readings, bothWays, out, shape);
}

// Whether the scan forks somewhere: "--?", or a '?' or a byte that may
// lead a two-byte character before '\\' or '`'.
bool forks(std::string_view text) {
  // Only a '?' or a byte from 0x81 up can: most texts hold neither.
  if (text.find('?') == std::string_view::npos &&
      std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x81; })) {
    return false;
  }
  if (text.find("--?") != std::string_view::npos) return true;
  for (const char second : {'\\', '`'}) {
    for (std::size_t k = text.find(second, 1); k != std::string_view::npos; k = text.find(second, k + 1)) {
      const auto c = static_cast<unsigned char>(text[k - 1]);
      if (c == '?' || IsPairLead(c)) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> HideByScan(std::string_view text) {
  const auto readings = SettingReadings(text);
  if (!readings) return std::nullopt;
  std::string out;
  scanAll(text, *readings, true, out, {.literal = kSecretPlaceholder, .url = kURLSecretPlaceholder});
  return out;
}

std::optional<std::string> LiteralsAndCommentsReplaced(std::string_view text, std::string_view with,
                                                       bool keepShared) {
  const auto readings = SettingReadings(text);
  if (!readings) return std::nullopt;
  std::string out;
  const spanWriter::Shape shape = {
      .quotedAndComments = true,
      .literal = with,
      .url = with,
      .keepShort = true};
  // A fork reads a place the other way under the same readings: a comment
  // all readings find may not be found by both ways of it. A text without
  // such a place reads alike taking every byte as itself.
  const bool bothWays = forks(text);
  scanAll(text, *readings, bothWays, out, shape, keepShared && !bothWays);
  return out;
}

bool HasPlacesReadBothWays(std::string_view text) {
  for (std::size_t k = 0; k + 1 < text.size(); k++) {
    const auto c = static_cast<unsigned char>(text[k]);
    const auto d = static_cast<unsigned char>(text[k + 1]);
    if (k + 2 < text.size() && c == '-' && d == '-') {
      const auto e = static_cast<unsigned char>(text[k + 2]);
      if (e == '?' || e >= 0x7f) return true;
    }
    if ((d == '\\' || d == '`') && (c == '?' || IsPairLead(c))) return true;
  }
  return false;
}

}  // namespace bw::core::sqltext::internal
