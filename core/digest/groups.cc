// Structural rules of the scanner: IN lists and VALUES/FIELD tuples folded
// into one placeholder, arrays, sub-queries, further statements and groups
// that repeat the group before them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "core/digest/comments_internal.h"
#include "core/digest/scanner_internal.h"

namespace bw::core::digest {
namespace {

// A PostgreSQL parameter group "( $1 )" at f.i inside an IN list: the read
// position after it, or 0 when the bytes there are not one.
Pos pgParamGroup(const Frame& f) {
  const char* b = f.buf;
  Pos j = f.i + 1;
  auto blanks = [&] {
    while (j < f.limit && isBlank(static_cast<unsigned char>(b[j]))) ++j;
  };
  blanks();
  if (j >= f.limit) return f.limit;
  if (b[j] != '$') return 0;
  ++j;
  if (j >= f.limit) return f.limit;
  if (!isDigit(static_cast<unsigned char>(b[j]))) return 0;
  while (j < f.limit && isDigit(static_cast<unsigned char>(b[j]))) ++j;
  blanks();
  if (j >= f.limit) return f.limit;
  if (b[j] != ')') return 0;
  return j + 1;
}

void inListEnd(Frame& f, bool valueSeen, bool closed) {
  if (valueSeen && f.w < f.limit) f.put('?');
  if (f.i < f.limit && f.buf[f.i] == ')') {
    ++f.i;
    f.put(')');
    closed = true;
  }
  if (closed) repeatedGroups(f);
}

}  // namespace

Step inList(ScanCtx& c, FrameStack& st, Frame& f) {
  const char* const b = f.buf;
  char* const out = f.out;
  const Pos limit = f.limit;
  pushStart(f);
  // Positions in locals: stores through b may alias the frame's fields.
  Pos i = f.i, w = f.w;
  bool seen = false;
  while (i < limit) {
    while (i < limit && isBlank(static_cast<unsigned char>(b[i]))) ++i;
    if (i >= limit) break;
    const unsigned char x = static_cast<unsigned char>(b[i]);
    if (x == '/' && i + 1 < f.len && b[i + 1] == '*') {
      CommentSkip cs = skipDashStarComment(f.from(i), *c.tags, c.nameValue, c.tagDelim, c.flags, c.collector);
      i += static_cast<Pos>(cs.skip);
      continue;
    }
    if (isLetter(x)) {
      const Pos n = static_cast<Pos>(skipWord(f.from(i)));
      std::string_view run(b + i, static_cast<std::size_t>(n));
      if (!seen && equalFold(run, "select")) {
        f.i = i;
        f.w = w;
        startChild(c, st, f, i, true, Resume::kInListSubquery);
        return Step::kChild;
      }
      if (equalFold(run, "null")) {
        seen = true;
      } else {
        std::memmove(out + w, b + i, static_cast<std::size_t>(n));
        w += n;
      }
      i += n;
      continue;
    }
    const std::string_view written(out, static_cast<std::size_t>(w));
    if (Pos n = static_cast<Pos>(skipNumberLiteral(f.from(i), written)); n > 0) {
      i += n;
      seen = true;
      continue;
    }
    if (x == '\'' || (x == '"' && !c.ansi)) {
      i += static_cast<Pos>(skipStringliteral(f.from(i), x, alternateQuote(c, x), c.pgsql));
      seen = true;
      continue;
    }
    if (x == '?' || x == ',') {
      ++i;
      seen = true;
      continue;
    }
    if (c.pgsql && x == '$' && i + 1 < limit && isDigit(static_cast<unsigned char>(b[i + 1]))) {
      i += 1 + static_cast<Pos>(skipDigitLiteral(f.from(i + 1)));
      seen = true;
      continue;
    }
    if (c.pgsql && x == '(' && limit - i >= 3) {
      f.i = i;
      if (Pos end = pgParamGroup(f); end > 0) {
        i = end;
        seen = true;
        continue;
      }
    }
    break;
  }
  f.i = i;
  f.w = w;
  inListEnd(f, seen, false);
  return Step::kContinue;
}

namespace {

// What a byte means to the tuple scan.
enum : std::uint8_t {
  kTupOther,     // inside a tuple: not blank; outside: nothing
  kTupBlank,     // blanks
  kTupEnd,       // the other value terminators: inside not blank, outside the end
  kTupBang,      // '!': outside the end when '=' follows
  kTupSingle,    // '\''
  kTupDouble,    // '"': a string unless ANSI quotes, else a value terminator
  kTupOpen,      // '('
  kTupClose,     // ')'
  kTupSlash,     // '/': a comment, or skipped (never a terminator)
  kTupComma,     // ','
};

constexpr auto kTupleClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int x = 0; x < 256; ++x) {
    if (isBlank(static_cast<unsigned char>(x))) {
      t[x] = kTupBlank;
    } else if (isValueTerminator(static_cast<unsigned char>(x))) {
      t[x] = kTupEnd;
    }
  }
  t['!'] = kTupBang;
  t['\''] = kTupSingle;
  t['"'] = kTupDouble;
  t['('] = kTupOpen;
  t[')'] = kTupClose;
  t['/'] = kTupSlash;
  t[','] = kTupComma;
  return t;
}();

}  // namespace

void tuples(ScanCtx& c, Frame& f) {
  char* b = f.buf;
  pushStart(f);
  int depth = 1;
  bool allBlank = true;
  bool commaLast = false;
  // The read position in a local: stores through b may alias the frame.
  Pos i = f.i;
  const Pos limit = f.limit;
  while (i < limit) {
    const unsigned char x = static_cast<unsigned char>(b[i]);
    switch (kTupleClass[x]) {
      case kTupBlank:
        break;
      case kTupOther:
        if (depth > 0) allBlank = false;
        break;
      case kTupDouble:
        if (c.ansi) {
          if (depth == 0) goto done;
          allBlank = false;
          break;
        }
        [[fallthrough]];
      case kTupSingle:
        i += static_cast<Pos>(skipStringliteral(f.from(i), x, alternateQuote(c, x), c.pgsql));
        allBlank = false;
        continue;
      case kTupOpen:
        ++depth;
        commaLast = false;
        break;
      case kTupClose:
        if (depth == 0) goto done;
        --depth;
        break;
      case kTupSlash:
        if (i + 1 < f.len && b[i + 1] == '*' && limit - i >= 3) {
          CommentSkip cs = skipDashStarComment(f.from(i), *c.tags, c.nameValue, c.tagDelim, c.flags, c.collector);
          i += static_cast<Pos>(cs.skip);
          continue;
        }
        break;
      case kTupComma:
        commaLast = depth == 0;
        break;
      case kTupBang:
        if (depth > 0) {
          allBlank = false;
        } else if (i + 1 < f.len && b[i + 1] == '=') {
          goto done;
        }
        break;
      default:  // kTupEnd
        if (depth == 0) goto done;
        allBlank = false;
        break;
    }
    ++i;
  }
done:
  f.i = i;
  bool closed = false;
  if (f.w < f.limit) {
    if (!allBlank) f.put('?');
    if (f.w < f.limit) {
      f.put(')');
      closed = true;
      if (commaLast && f.i < f.limit) f.put(',');
    }
  }
  if (f.i < f.limit && isBlank(static_cast<unsigned char>(b[f.i - 1]))) f.put(' ');
  if (closed) repeatedGroups(f);
}

void arrayRule(Frame& f) {
  char* b = f.buf;
  if (!((f.w > 7 && endsAfterNonWord(f, "array[", 7, true)) || (f.w > 8 && endsAfterNonWord(f, "array [", 8, true)))) {
    return;
  }
  int depth = 1;
  bool plain = true;
  while (f.i < f.limit && depth != 0) {
    const unsigned char x = static_cast<unsigned char>(b[f.i]);
    if (isDigit(x)) {
      plain = false;
    } else if (x == '[') {
      plain = false;
      ++depth;
    } else if (x == ']') {
      if (--depth == 0) break;
    }
    ++f.i;
  }
  if (!plain) f.put('?');
  if (f.i < f.limit) {
    ++f.i;
    f.put(']');
  }
}

namespace {

// Below this many group ends the plain scan is cheap enough.
constexpr std::size_t kIndexFrom = 48;
// Ends are indexed by a hash of this many bytes before them; ends closer to
// the write position than this are tried one by one.
constexpr Pos kKeyBytes = 64;
// The key of an end with fewer bytes before it.
constexpr std::uint64_t kNoKey = 0;
// The level of an end that every threshold lets through.
constexpr Pos kAnyLevel = std::numeric_limits<Pos>::max();

std::uint64_t keyBefore(const char* b, Pos pos) {
  const char* p = b + pos - kKeyBytes;
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (Pos k = 0; k < kKeyBytes; k += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + k, sizeof v);
    h = (h ^ v) * 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
  return h == kNoKey ? 1 : h;
}

}  // namespace

// The group ends of a frame, indexed for the repeated-group rule once there
// are many. Entry k describes Frame::ends[k]; like the ends, entries are only
// pushed and cut from the top, and each change is undone exactly by cutting.
struct GroupEndIndex {
  bool built = false;
  std::vector<std::uint64_t> key;               // of the kKeyBytes before the end, or kNoKey
  std::vector<std::int32_t> prevHigher;         // last earlier end of a higher level, or -1
  std::vector<std::int32_t> prevSameKey;        // last earlier end with the same key, or -1
  std::vector<std::int32_t> prevSameKeyHigher;  // the same, of a higher level, or -1
  std::unordered_map<std::uint64_t, std::int32_t> lastWithKey;

  std::size_t size() const { return key.size(); }

  void clear() {
    built = false;
    key.clear();
    prevHigher.clear();
    prevSameKey.clear();
    prevSameKeyHigher.clear();
    lastWithKey.clear();
  }

  // Adds Frame::ends[k] (and its level), k being size().
  void push(const Frame& f, std::size_t k) {
    const std::vector<Pos>& level = f.endLevels;
    const Pos lk = level[k];
    // The usual previous-greater walk: every skipped end is no higher than
    // the one it was reached from.
    // An end without a level is never skipped, so its own links go unused.
    const bool any = lk == kAnyLevel;
    std::int32_t c = any ? -1 : static_cast<std::int32_t>(k) - 1;
    while (c >= 0 && level[static_cast<std::size_t>(c)] <= lk) c = prevHigher[static_cast<std::size_t>(c)];
    prevHigher.push_back(c);
    const Pos end = f.ends[k];
    const std::uint64_t kk = end >= kKeyBytes ? keyBefore(f.out, end) : kNoKey;
    key.push_back(kk);
    if (kk == kNoKey) {
      prevSameKey.push_back(-1);
      prevSameKeyHigher.push_back(-1);
      return;
    }
    auto [it, inserted] = lastWithKey.try_emplace(kk, static_cast<std::int32_t>(k));
    std::int32_t p = inserted ? -1 : it->second;
    it->second = static_cast<std::int32_t>(k);
    prevSameKey.push_back(p);
    if (any) p = -1;
    while (p >= 0 && level[static_cast<std::size_t>(p)] <= lk) p = prevSameKeyHigher[static_cast<std::size_t>(p)];
    prevSameKeyHigher.push_back(p);
  }

  // Keeps the first n entries.
  void cutTo(std::size_t n) {
    for (std::size_t e = size(); e-- > n;) {
      if (key[e] == kNoKey) continue;
      auto it = lastWithKey.find(key[e]);
      if (prevSameKey[e] >= 0) {
        it->second = prevSameKey[e];
      } else {
        lastWithKey.erase(it);
      }
    }
    key.resize(n);
    prevHigher.resize(n);
    prevSameKey.resize(n);
    prevSameKeyHigher.resize(n);
  }

  // The last end at index <= k whose key is kk, or -1.
  std::int32_t lastAtMost(std::uint64_t kk, std::ptrdiff_t k) const {
    auto it = lastWithKey.find(kk);
    std::int32_t c = it == lastWithKey.end() ? -1 : it->second;
    while (c > k) c = prevSameKey[static_cast<std::size_t>(c)];
    return c;
  }

  void rebuild(const Frame& f, std::size_t from) {
    if (from == 0) {
      clear();
    } else {
      cutTo(from);
    }
    for (std::size_t k = from; k < f.ends.size(); ++k) push(f, k);
    built = true;
  }
};

void GroupEndIndexDeleter::operator()(GroupEndIndex* p) const { delete p; }

void resetGroupEndIndex(Frame& f) {
  if (f.endIndex) f.endIndex->clear();
  f.endIndexStaleFrom = -1;
}

std::size_t groupEndIndexCapacity(const Frame& f) { return f.endIndex ? f.endIndex->key.capacity() : 0; }

void trimGroupEndIndex(Frame& f) {
  if (groupEndIndexCapacity(f) > kKeepEntries) f.endIndex.reset();
}

// When the text added since the end of an earlier group repeats the bytes
// just before that end, it is taken back: "(?),(?),(?)" keeps "(?),(?)".
//
// Every earlier end is a candidate, tried from the last one down, and the
// k-th end from the top pairs with the k-th start from the top; a candidate
// needs its paired start to lie after it. Tried one by one that is quadratic
// twice over: with thousands of distinct groups side by side, and with
// thousands of nested groups closing one after another. Once a frame has many
// ends, while they are in order, two necessary conditions skip the
// candidates that cannot match, so the result is that of the full scan:
//
//  - Content: a candidate at least 64 bytes back needs the 64 bytes before it
//    to equal the 64 bytes before the write position; those are looked up by
//    a hash of them (a collision only adds a candidate that the comparison
//    then rejects).
//  - Pairing: when the starts at or before an end all come before the starts
//    after it in the list (always, unless a cut left starts beyond the write
//    position), the k-th end from the top pairs with a later start exactly
//    when (its index - the number of starts at or before it) is at least
//    (number of ends - number of starts). That value, the end's level, is
//    fixed when the end is recorded, as long as every later start lies after
//    the ends recorded before it (stripping can break that; the frame then
//    stops using levels): later starts go after it in the list and a cut
//    removes only starts after every end it keeps. A nested group's end has a
//    lower level than the ends of the groups around it, so the ends inside
//    the group being closed are skipped by previous-higher links instead of
//    one by one.
void repeatedGroups(Frame& f) {
  std::vector<Pos>& ends = f.ends;
  std::vector<Pos>& starts = f.starts;
  std::vector<Pos>& levels = f.endLevels;
  const char* b = f.out;
  Pos w = f.w;
  // len(ends) - len(starts) does not change when both lists are cut.
  const std::ptrdiff_t diff =
      static_cast<std::ptrdiff_t>(ends.size()) - static_cast<std::ptrdiff_t>(starts.size());
  auto at = [](std::ptrdiff_t k) { return static_cast<std::size_t>(k); };
  auto matches = [&](std::ptrdiff_t k) {
    const Pos g = ends[at(k)];
    const Pos p = starts[at(k - diff)];
    return g > 0 && p > g && w > g + 1 && w <= 2 * g &&
           std::memcmp(b + g, b + 2 * g - w, static_cast<std::size_t>(w - g)) == 0;
  };

  GroupEndIndex* ix = nullptr;
  if (!(f.endsSorted && ends.size() >= kIndexFrom)) {
    // Ends recorded while the index is not in use are not in it.
    if (f.endIndex) f.endIndex->built = false;
  } else {
    if (!f.endIndex) f.endIndex.reset(new GroupEndIndex());
    ix = f.endIndex.get();
    if (!ix->built) {
      ix->rebuild(f, 0);
    } else {
      // Since the last end was recorded only the byte just before it can have
      // been rewritten (a blank before ')', '.' or an operator), unless
      // stripping rewrote a stretch of the digest.
      const Pos last = ends.back();
      std::size_t first = ends.size();
      while (first > 0 && ends[first - 1] == last) --first;
      bool stale = false;
      for (std::size_t k = first; k < ends.size() && !stale; ++k) {
        stale = last >= kKeyBytes && keyBefore(b, last) != ix->key[k];
      }
      if (f.endIndexStaleFrom != -1) {
        // The ends are in order: those after the rewritten stretch are last.
        while (first > 0 && ends[first - 1] > f.endIndexStaleFrom) --first;
        stale = true;
      }
      if (stale) ix->rebuild(f, first);
    }
    f.endIndexStaleFrom = -1;
  }
  auto cut = [&](std::ptrdiff_t k) {
    w = ends[at(k)];
    ends.resize(at(k));
    levels.resize(at(k));
    starts.resize(at(k - diff));
    f.startMax.resize(at(k - diff));
    if (ix != nullptr) ix->cutTo(at(k));
  };

  std::ptrdiff_t k = static_cast<std::ptrdiff_t>(ends.size()) - 1;
  if (ix == nullptr) {
    while (k >= 0 && k >= diff) {
      // With the ends in order, no earlier end can satisfy w <= 2g either.
      if (f.endsSorted && 2 * ends[at(k)] < w) break;
      if (matches(k)) cut(k);
      --k;
    }
  } else {
    const bool useLevels = f.levelsValid;
    for (;;) {
      // Candidates less than kKeyBytes back, one by one.
      bool farther = false;
      while (k >= 0 && k >= diff) {
        const Pos g = ends[at(k)];
        if (2 * g < w) break;
        if (g <= w - kKeyBytes) {
          farther = true;
          break;
        }
        if (useLevels && levels[at(k)] < diff) {
          k = ix->prevHigher[at(k)];
          continue;
        }
        if (matches(k)) cut(k);
        --k;
      }
      // The others by the bytes before them, until one matches.
      if (!farther || w < 2 * kKeyBytes) break;
      std::ptrdiff_t c = ix->lastAtMost(keyBefore(b, w), k);
      bool cutOne = false;
      while (c >= 0) {
        if (useLevels && levels[at(c)] < diff) {
          c = ix->prevSameKeyHigher[at(c)];
          continue;
        }
        if (c < diff || 2 * ends[at(c)] < w) break;
        if (matches(c)) {
          cut(c);
          k = c - 1;
          cutOne = true;
          break;
        }
        c = ix->prevSameKey[at(c)];
      }
      if (!cutOne) break;
    }
  }

  f.w = w;
  if (!ends.empty() && w < ends.back()) f.endsSorted = false;
  // The new end's level: its index minus the starts at or before it, when
  // those come before all the others. A cut can leave starts after the write
  // position, and later starts are then smaller than they; an end among them
  // gets no level and is always tried.
  Pos level = kAnyLevel;
  if (f.levelsValid) {
    std::size_t before = starts.size();
    while (before > 0 && starts[before - 1] > w) --before;
    if (before == 0 || f.startMax[before - 1] <= w) level = static_cast<Pos>(ends.size()) - static_cast<Pos>(before);
  }
  ends.push_back(w);
  levels.push_back(level);
  if (ix != nullptr) {
    if (f.endsSorted) {
      ix->push(f, ends.size() - 1);
    } else {
      ix->built = false;
    }
  }
}

Step multiStatement(ScanCtx& c, FrameStack& st, Frame& f) {
  if (f.w > 0 && f.out[f.w - 1] == ' ') --f.w;
  if (f.w < f.limit - 1) {
    startChild(c, st, f, f.i + 1, false, Resume::kMultiStatement);
    return Step::kChild;
  }
  f.stop();
  return Step::kContinue;
}

void resumeParent(Frame& f, const Frame& child) {
  const Resume resume = f.resume;
  f.resume = Resume::kNone;
  const Pos dl = child.w;
  const char* d = child.out;
  // A sub-query's digest is usually in place already (see Frame::out).
  auto place = [&](Pos k) {
    if (d != f.out + f.w) std::memmove(f.out + f.w, d, static_cast<std::size_t>(k));
    f.w += k;
  };
  switch (resume) {
    case Resume::kWordSubquery: {
      if (f.strip.tables && f.strip.tableExpected) recordDerivedTable(f);
      bool closed = false;
      if (f.w + dl > f.limit) {
        if (f.w <= f.limit) {
          Pos k = std::min(dl, f.limit - f.w + 1);
          while (k > 0 && !isBlank(static_cast<unsigned char>(d[k - 1]))) --k;
          place(k);
        }
      } else {
        place(dl);
        if (f.w < f.limit && child.endedByParen) {
          f.put(')');
          --f.depth;
          closed = true;
        }
      }
      f.i = f.childStart + child.consumed + 1;
      if (child.stoppedEarly) {
        f.stop();
      } else if (closed) {
        repeatedGroups(f);
      }
      break;
    }
    case Resume::kInListSubquery: {
      if (f.w + dl <= f.limit) place(dl);
      bool closed = false;
      if (f.w < f.limit) {
        f.put(')');
        closed = true;
      }
      f.i = f.childStart + child.consumed + 1;
      if (child.stoppedEarly) {
        f.stop();
      } else {
        inListEnd(f, false, closed);
      }
      break;
    }
    case Resume::kMultiStatement: {
      if (dl > 0) {
        Pos k = std::min<Pos>(4, f.limit - f.w);
        std::memcpy(f.out + f.w, ";...", static_cast<std::size_t>(k));
        f.w += k;
        f.truncated = true;
      }
      f.stop();
      break;
    }
    case Resume::kNone:
      break;
  }
}

}  // namespace bw::core::digest
