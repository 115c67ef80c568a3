#include "core/digest/literal_scan_internal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/digest/raw_tokens_internal.h"
#include "core/digest/secrets.h"
#include "core/digest/secrets_internal.h"

namespace bw::core::digest::internal {

namespace {

// The scan reads the text once for every reading at the same time. A run
// is one place the lexer can be in (a position and a mode) with the set of
// readings that put it there. A byte whose meaning hangs on a setting
// splits a run by outcome (a backslash in a literal, a byte that is white
// space in some character sets, a versioned comment); a byte that may
// stand for others forks it (a '?' the server shows for a byte it could
// not convert, a byte that may lead a two-byte character); runs that
// reach the same place merge. The literals, numbers and comment bodies the
// runs find are merged into the output as they come: the scan keeps no
// tokens and no list of spans, and its time and memory grow with the text
// and the runs live at once, not with the count of readings.

constexpr std::size_t kSetWords = (kMaxSettingReadings + 63) / 64;

struct readingSet {
  std::array<std::uint64_t, kSetWords> w{};

  bool Empty() const {
    return std::all_of(w.begin(), w.end(), [](std::uint64_t x) { return x == 0; });
  }
  readingSet And(const readingSet& o) const {
    readingSet r;
    for (std::size_t k = 0; k < kSetWords; k++) r.w[k] = w[k] & o.w[k];
    return r;
  }
  readingSet Minus(const readingSet& o) const {
    readingSet r;
    for (std::size_t k = 0; k < kSetWords; k++) r.w[k] = w[k] & ~o.w[k];
    return r;
  }
  void Add(const readingSet& o) {
    for (std::size_t k = 0; k < kSetWords; k++) w[k] |= o.w[k];
  }
  void Set(std::size_t i) { w[i / 64] |= std::uint64_t{1} << (i % 64); }
};

enum class mode : std::uint8_t {
  kCode,    // between tokens
  kWord,    // inside a word, its number (if any) found
  kQuoted,  // inside '...', "..." or `...`
};

struct run {
  std::size_t pos = 0;
  mode m = mode::kCode;
  bool executable = false;   // inside the body of an executable comment
  char quote = 0;            // kQuoted
  std::size_t begin = 0;     // kQuoted: the opening quote
  std::size_t numberTo = 0;  // a token before it lies in a number found
  std::size_t n = 0;         // the text's end for these readings
  readingSet set;

  bool Ended() const { return m == mode::kCode && pos >= n; }
  // No span this run may still give starts before it.
  std::size_t Floor() const { return m == mode::kQuoted ? begin : pos; }
  // Runs in the same place read on alike: they merge. (A literal's spans
  // from two openings end alike: the earlier opening covers both.)
  bool SamePlace(const run& o) const {
    return pos == o.pos && m == o.m && executable == o.executable && quote == o.quote && n == o.n &&
           std::max(numberTo, pos) == std::max(o.numberTo, o.pos);
  }
};

// A byte the secret rule trims off a comment's body.
bool bodyBlank(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// What the scan finds, for the output.
enum class found : std::uint8_t { kQuoted, kNumber, kComment, kURL };

// The output: spans merged as they come (their starts in any order, but
// never before the floor of the runs still live) and written out once no
// run can reach them any more. Only the kinds it takes count.
class spanWriter {
 public:
  struct Shape {
    bool quotedOnly = false;        // only literals in quotes
    std::string_view literal;       // what a run of spans becomes
    std::string_view url;           // ... when it is only URL passwords
    bool keepShort = false;         // a run shorter than literal keeps its first byte
  };
  spanWriter(std::string_view text, std::string& out, Shape shape) : text_(text), out_(out), shape_(shape) {}

  void Add(std::size_t begin, std::size_t end, found kind) {
    if (begin >= end) return;
    if (shape_.quotedOnly && kind != found::kQuoted) return;
    const bool literal = kind != found::kURL;
    // pending_ holds disjoint spans in order, rarely more than two: the
    // new one merges with those it overlaps or touches.
    std::size_t last = pending_.size();
    while (last > 0 && pending_[last - 1].begin > end) last--;
    std::size_t first = last;
    span s{begin, end, literal};
    while (first > 0 && pending_[first - 1].end >= begin) {
      const span& p = pending_[--first];
      s.begin = std::min(s.begin, p.begin);
      s.end = std::max(s.end, p.end);
      s.literal = s.literal || p.literal;
    }
    const auto at = pending_.begin() + static_cast<std::ptrdiff_t>(first);
    pending_.erase(at, pending_.begin() + static_cast<std::ptrdiff_t>(last));
    pending_.insert(pending_.begin() + static_cast<std::ptrdiff_t>(first), s);
  }

  // No span still to come starts before floor: what ends before it is final.
  void WriteBefore(std::size_t floor) {
    std::size_t k = 0;
    while (k < pending_.size() && pending_[k].end < floor) write(pending_[k++]);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
  }

  void Finish() {
    for (const span& s : pending_) write(s);
    pending_.clear();
    out_.append(text_.substr(at_));
  }

 private:
  struct span {
    std::size_t begin, end;
    bool literal;
  };
  void write(const span& s) {
    out_.append(text_.substr(at_, s.begin - at_));
    const std::string_view with = s.literal ? shape_.literal : shape_.url;
    if (shape_.keepShort && s.end - s.begin < with.size()) {
      out_.append(text_.substr(s.begin, 1));
    } else {
      out_.append(with);
    }
    at_ = s.end;
  }

  std::string_view text_;
  std::string& out_;
  Shape shape_;
  std::vector<span> pending_;
  std::size_t at_ = 0;
};

class scanner {
 public:
  scanner(std::string_view text, const std::vector<RawReading>& readings, std::string& out, spanWriter::Shape shape)
      : text_(text), readings_(readings), w_(text, out, shape), urls_(text) {
    for (std::size_t k = 0; k < readings_.size(); k++) all_.Set(k);
  }

  void Run();

 private:
  unsigned char at(std::size_t i, std::size_t n) const { return i < n ? static_cast<unsigned char>(text_[i]) : 0; }

  template <typename Pred>
  readingSet where(Pred pred) const {
    readingSet r;
    for (std::size_t k = 0; k < readings_.size(); k++) {
      if (pred(readings_[k])) r.Set(k);
    }
    return r;
  }
  const readingSet& escapesMask(char quote);
  const readingSet& blankMask(unsigned char c);
  const readingSet& dashMask(unsigned char c);
  const std::vector<std::pair<VersionedComment, readingSet>>& versionedGroups(std::size_t i, std::size_t n);

  // Keeps in r the readings of mask and hands the others on as a run of
  // their own in the same place; false when r holds none of mask.
  bool keepOnly(run& r, const readingSet& mask);
  // A run like r, elsewhere, to read on after this step.
  void fork(const run& r) { made_.push_back(r); }

  void stepCode(run& r);
  void stepWord(run& r);
  void stepQuoted(run& r);
  void add(const run& r);
  void comment(std::size_t begin, std::size_t end);
  std::size_t afterLineComment(std::size_t from, std::size_t n);
  std::size_t blockEnd(std::size_t from, std::size_t n);
  void number(run& r, std::size_t p);

  std::string_view text_;
  const std::vector<RawReading>& readings_;
  readingSet all_;
  spanWriter w_;
  URLPasswordCursor urls_;
  std::vector<run> runs_;  // live
  std::vector<run> made_;  // split or forked off by the step under way
  // What the text's bytes mean to each reading, asked once per kind of byte.
  std::array<std::optional<readingSet>, 2> escapes_;
  std::array<std::optional<readingSet>, 256> blank_;
  std::array<std::optional<readingSet>, 256> dash_;
  std::map<std::string, std::vector<std::pair<VersionedComment, readingSet>>, std::less<>> versioned_;
  // Ends of lines and comments, asked again by runs that meet there.
  std::size_t lineFrom_ = 1, lineTo_ = 0, lineN_ = 0;
  std::size_t blockFrom_ = 1, blockTo_ = 0, blockN_ = 0;
  std::size_t trimmedOf_ = 0, trimmedTo_ = 0;
};

const readingSet& scanner::escapesMask(char quote) {
  auto& m = escapes_[quote == '\'' ? 0 : 1];
  if (!m) m = where([&](const RawReading& r) { return QuoteEscapes(r, quote); });
  return *m;
}

const readingSet& scanner::blankMask(unsigned char c) {
  if (!blank_[c]) blank_[c] = where([&](const RawReading& r) { return IsBlank(r, c); });
  return *blank_[c];
}

const readingSet& scanner::dashMask(unsigned char c) {
  if (!dash_[c]) dash_[c] = where([&](const RawReading& r) { return StartsDashComment(r, c); });
  return *dash_[c];
}

// How each reading takes the "/*!" or "/*M!" at i, grouped by outcome.
const std::vector<std::pair<VersionedComment, readingSet>>& scanner::versionedGroups(std::size_t i, std::size_t n) {
  // Its outcome hangs on the marker and up to six digits.
  const std::string_view key = text_.substr(i, std::min<std::size_t>(11, n - i));
  auto it = versioned_.find(key);
  if (it != versioned_.end()) return it->second;
  std::vector<std::pair<VersionedComment, readingSet>> groups;
  for (std::size_t k = 0; k < readings_.size(); k++) {
    const VersionedComment o = VersionedCommentAt(key, 0, readings_[k]);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == o; });
    if (g == groups.end()) g = groups.insert(groups.end(), {o, readingSet{}});
    g->second.Set(k);
  }
  return versioned_.emplace(std::string(key), std::move(groups)).first->second;
}

bool scanner::keepOnly(run& r, const readingSet& mask) {
  const readingSet in = r.set.And(mask);
  if (in.Empty()) return false;
  const readingSet out = r.set.Minus(mask);
  if (!out.Empty()) {
    run other = r;
    other.set = out;
    made_.push_back(other);
    r.set = in;
  }
  return true;
}

// Where reading goes on after the line comment that starts at from: past
// its line feed, at a NUL byte, or at the end. Runs that meet on one line
// (a comment that may or may not start at each "--?") ask alike.
std::size_t scanner::afterLineComment(std::size_t from, std::size_t n) {
  std::size_t eol;
  if (n == lineN_ && from >= lineFrom_ && from <= lineTo_) {
    eol = lineTo_;
  } else {
    eol = from;
    while (eol < n && text_[eol] != '\n' && text_[eol] != '\0') eol++;
    lineFrom_ = from;
    lineTo_ = eol;
    lineN_ = n;
  }
  return eol;
}

// The "*/" that ends a comment whose body starts at from; n when none.
std::size_t scanner::blockEnd(std::size_t from, std::size_t n) {
  if (n == blockN_ && from >= blockFrom_ && from <= blockTo_) return blockTo_;
  const std::size_t close = std::min(text_.substr(0, n).find("*/", from), n);
  blockFrom_ = from;
  blockTo_ = close;
  blockN_ = n;
  return close;
}

// A comment's body [begin, end), without the blanks at either end.
void scanner::comment(std::size_t begin, std::size_t end) {
  while (begin < end && bodyBlank(static_cast<unsigned char>(text_[begin]))) begin++;
  if (begin == end) return;
  std::size_t last = end;
  if (end == trimmedOf_) {
    last = trimmedTo_;  // comments of many runs end alike
  } else {
    while (last > 0 && bodyBlank(static_cast<unsigned char>(text_[last - 1]))) last--;
    trimmedOf_ = end;
    trimmedTo_ = last;
  }
  w_.Add(begin, std::max(last, begin), found::kComment);
}

// A token starts at p: the number there, unless p lies in one found.
void scanner::number(run& r, std::size_t p) {
  if (p < r.numberTo) return;
  const std::size_t end = NumberEnd(text_, p);
  if (end == p) return;
  w_.Add(p, end, found::kNumber);
  r.numberTo = end;
}

void scanner::add(const run& r) {
  if (r.Ended()) return;
  for (run& o : runs_) {
    if (!o.SamePlace(r)) continue;
    o.set.Add(r.set);
    o.begin = std::min(o.begin, r.begin);
    o.numberTo = std::min(o.numberTo, r.numberTo);
    return;
  }
  runs_.push_back(r);
}

// Reads on from r's place (kCode) to the end of one token or comment.
void scanner::stepCode(run& r) {
  const std::size_t n = r.n;
  std::size_t& i = r.pos;
  while (i < n) {
    const unsigned char c = at(i, n);
    if ((c != 0 && c <= 0x20) || (c >= 0x80 && keepOnly(r, blankMask(c)))) {
      i++;
      continue;
    }
    if (c == '/' && at(i + 1, n) == '*') {
      VersionedComment v;  // a plain comment
      if (at(i + 2, n) == '!' || at(i + 2, n) == 'M') {
        // Each group of readings takes it its own way: r goes on with the
        // first group it holds, the rest of it as a run of its own read
        // here again.
        for (const auto& [o, mask] : versionedGroups(i, n)) {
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
      comment(i + v.body, close);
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
      if (!lineComment && d == '?') {
        // '?' may stand for a byte that starts the comment: read both ways.
        run other = r;
        const std::size_t eol = afterLineComment(i, n);
        comment(i + 2, eol);
        other.pos = eol == n ? n : eol + (text_[eol] == '\n' ? 1 : 0);
        fork(other);
      }
    }
    if (lineComment) {
      const std::size_t eol = afterLineComment(i, n);
      comment(c == '#' ? i + 1 : i + 2, eol);
      i = eol == n ? n : eol + (text_[eol] == '\n' ? 1 : 0);
      return;
    }
    if (c == '\'' || c == '"' || c == '`') {
      r.m = mode::kQuoted;
      r.quote = static_cast<char>(c);
      r.begin = i++;
      return;
    }
    // A '?' or a byte that may lead a two-byte character, before '`', may
    // be one character with it: a word.
    if ((c == '?' || IsPairLead(c, '`')) && i + 1 < n && at(i + 1, n) == '`') {
      run other = r;
      number(other, i);
      other.m = mode::kWord;
      other.pos = i + 2;
      fork(other);
    }
    number(r, i);
    if (IsWordByte(c)) r.m = mode::kWord;
    i++;
    return;
  }
}

// Reads on to the end of the word r is in.
void scanner::stepWord(run& r) {
  const std::size_t n = r.n;
  std::size_t& j = r.pos;
  for (; j < n; j++) {
    const unsigned char c = at(j, n);
    if ((c == '?' || IsPairLead(c, '`')) && j + 1 < n && at(j + 1, n) == '`') {
      // One character with the '`' where it is no white space.
      run other = r;
      other.pos = j + 2;
      if (c >= 0x80) other.set = other.set.Minus(blankMask(c));
      if (!other.set.Empty()) fork(other);
    }
    if (c < 0x80) {
      if (!IsWordByte(c)) break;
      continue;
    }
    // White space in some readings: the word ends there for them.
    const readingSet blank = r.set.And(blankMask(c));
    if (blank.Empty()) continue;
    const readingSet word = r.set.Minus(blank);
    if (!word.Empty()) {
      run other = r;
      other.set = word;
      other.pos = j + 1;
      fork(other);
      r.set = blank;
    }
    break;
  }
  r.m = mode::kCode;
}

// Reads on to the end of the quoted part r is in.
void scanner::stepQuoted(run& r) {
  const std::size_t n = r.n;
  const char q = r.quote;
  const unsigned char second = q == '`' ? '`' : '\\';
  std::size_t& j = r.pos;
  while (j < n) {
    const unsigned char d = at(j, n);
    if ((d == '?' || IsPairLead(d, second)) && j + 1 < n && at(j + 1, n) == second) {
      run other = r;  // the two as one character
      other.pos = j + 2;
      fork(other);
      // r reads on from the next byte later: runs that reach the same
      // place meet there, instead of r running ahead through every place
      // of the literal that forks again.
      j++;
      return;
    }
    if (d == '\\' && q != '`') {
      j += keepOnly(r, escapesMask(q)) ? 2 : 1;
      continue;
    }
    if (d == static_cast<unsigned char>(q)) {
      if (j + 1 < n && at(j + 1, n) == d) {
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
    j++;
  }
  j = n;  // open to the end
  if (q != '`') w_.Add(r.begin, n, found::kQuoted);
  r.m = mode::kCode;
  r.quote = 0;
  r.begin = 0;
}

void scanner::Run() {
  for (std::size_t k = 0; k < readings_.size(); k++) {
    run r;
    r.n = TrimmedEnd(text_, readings_[k]);
    r.set.Set(k);
    add(r);
  }
  while (!runs_.empty()) {
    // The run furthest behind reads first, so that runs meet where they can.
    auto least = std::min_element(runs_.begin(), runs_.end(), [](const run& a, const run& b) { return a.pos < b.pos; });
    run r = *least;
    runs_.erase(least);
    made_.clear();
    // r reads on while it is still the run furthest behind and makes no
    // other: no run can meet it before then.
    std::size_t others = text_.size() + 1, othersFloor = text_.size() + 1;
    for (const run& o : runs_) {
      others = std::min(others, o.pos);
      othersFloor = std::min(othersFloor, o.Floor());
    }
    do {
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
      if (!made_.empty() || r.Ended() || r.pos >= others) break;
      // What lies behind every run is final.
      const std::size_t floor = std::min(othersFloor, r.Floor());
      urls_.AddBefore(floor, [this](std::size_t b, std::size_t e) { w_.Add(b, e, found::kURL); });
      w_.WriteBefore(floor);
    } while (true);
    add(r);
    for (const run& m : made_) add(m);
    std::size_t floor = text_.size();
    for (const run& o : runs_) floor = std::min(floor, o.Floor());
    urls_.AddBefore(floor, [this](std::size_t b, std::size_t e) { w_.Add(b, e, found::kURL); });
    w_.WriteBefore(floor);
  }
  urls_.AddBefore(text_.size() + 1, [this](std::size_t b, std::size_t e) { w_.Add(b, e, found::kURL); });
  w_.Finish();
}

}  // namespace

std::optional<std::string> HideByScan(std::string_view text) {
  const auto readings = SettingReadings(text);
  if (!readings) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  scanner(text, *readings, out, {.literal = kSecretPlaceholder, .url = kURLSecretPlaceholder}).Run();
  return out;
}

std::optional<std::string> QuotedLiteralsReplaced(std::string_view text, std::string_view with) {
  const auto readings = SettingReadings(text);
  if (!readings) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  scanner(text, *readings, out, {.quotedOnly = true, .literal = with, .url = with, .keepShort = true}).Run();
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
    if ((d == '\\' || d == '`') && (c == '?' || IsPairLead(c, d))) return true;
  }
  return false;
}

}  // namespace bw::core::digest::internal
