// Structural rules of the scanner: IN lists and VALUES/FIELD tuples folded
// into one placeholder, arrays, sub-queries, further statements and groups
// that repeat the group before them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "bench/legacy_digest/comments_internal.h"
#include "bench/legacy_digest/scanner_internal.h"

namespace bw::bench::legacy_digest {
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
  char* const b = f.buf;
  const Pos limit = f.limit;
  f.starts.push_back(f.w);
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
        std::memmove(b + w, b + i, static_cast<std::size_t>(n));
        w += n;
      }
      i += n;
      continue;
    }
    const std::string_view written(b, static_cast<std::size_t>(w));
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
  f.starts.push_back(f.w);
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

struct GroupEndIndex {
  struct Entry {
    std::size_t index;  // into Frame::ends
    Pos end;            // the value of Frame::ends[index] when recorded
  };
  bool built = false;
  std::unordered_map<std::uint64_t, std::vector<Entry>> buckets;
  std::vector<std::uint64_t> keyOf;  // key recorded for each index of Frame::ends
};

void GroupEndIndexDeleter::operator()(GroupEndIndex* p) const { delete p; }

void resetGroupEndIndex(Frame& f) {
  if (f.endIndex) {
    f.endIndex->built = false;
    f.endIndex->buckets.clear();
    f.endIndex->keyOf.clear();
  }
  f.endIndexStale = false;
}

namespace {

// Below this many group ends the plain scan is cheap enough.
constexpr std::size_t kIndexFrom = 48;
// Ends are indexed by a hash of this many bytes before them; ends closer to
// the write position than this are tried one by one.
constexpr Pos kKeyBytes = 64;

std::uint64_t keyBefore(const char* b, Pos pos) {
  const char* p = b + pos - kKeyBytes;
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (Pos k = 0; k < kKeyBytes; k += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + k, sizeof v);
    h = (h ^ v) * 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
  return h;
}

void indexEnd(GroupEndIndex& ix, const char* b, std::size_t index, Pos end) {
  if (ix.keyOf.size() <= index) ix.keyOf.resize(index + 1);
  if (end < kKeyBytes) {
    ix.keyOf[index] = 0;
    return;
  }
  const std::uint64_t key = keyBefore(b, end);
  ix.keyOf[index] = key;
  std::vector<GroupEndIndex::Entry>& v = ix.buckets[key];
  while (!v.empty() && v.back().index >= index) v.pop_back();
  v.push_back({index, end});
}

void rebuild(GroupEndIndex& ix, const Frame& f) {
  ix.buckets.clear();
  ix.keyOf.clear();
  for (std::size_t k = 0; k < f.ends.size(); ++k) indexEnd(ix, f.buf, k, f.ends[k]);
  ix.built = true;
}

// The largest index <= k of an end whose preceding bytes hash to key, or -1.
std::ptrdiff_t findEnd(GroupEndIndex& ix, const Frame& f, std::uint64_t key, std::ptrdiff_t k) {
  auto it = ix.buckets.find(key);
  if (it == ix.buckets.end()) return -1;
  const std::vector<GroupEndIndex::Entry>& v = it->second;
  auto pos = std::upper_bound(v.begin(), v.end(), static_cast<std::size_t>(k),
                              [](std::size_t x, const GroupEndIndex::Entry& e) { return x < e.index; });
  while (pos != v.begin()) {
    --pos;
    // Entries of ends that were cut or re-keyed since are skipped; keyOf
    // always holds the current key of a live end.
    if (pos->index < f.ends.size() && f.ends[pos->index] == pos->end && pos->end >= kKeyBytes &&
        ix.keyOf[pos->index] == key) {
      return static_cast<std::ptrdiff_t>(pos->index);
    }
  }
  return -1;
}

}  // namespace

// When the text added since the end of an earlier group repeats the bytes
// just before that end, it is taken back: "(?),(?),(?)" keeps "(?),(?)".
//
// Every earlier end is a candidate, tried from the last one down; with
// thousands of distinct groups that would be quadratic. While the ends are in
// order, candidates at least 64 bytes back are looked up by a hash of the 64
// bytes before them (a match needs those equal to the 64 bytes before the
// write position), which finds every end the full scan could match; a hash
// collision only adds a candidate that the comparison then rejects.
void repeatedGroups(Frame& f) {
  std::vector<Pos>& ends = f.ends;
  std::vector<Pos>& starts = f.starts;
  const char* b = f.buf;
  Pos w = f.w;
  // len(ends) - len(starts) does not change when both lists are cut.
  const std::ptrdiff_t diff =
      static_cast<std::ptrdiff_t>(ends.size()) - static_cast<std::ptrdiff_t>(starts.size());
  auto matches = [&](std::ptrdiff_t k) {
    const Pos g = ends[static_cast<std::size_t>(k)];
    const Pos p = starts[static_cast<std::size_t>(k - diff)];
    return g > 0 && p > g && w > g + 1 && w <= 2 * g &&
           std::memcmp(b + g, b + 2 * g - w, static_cast<std::size_t>(w - g)) == 0;
  };
  auto cut = [&](std::ptrdiff_t k) {
    w = ends[static_cast<std::size_t>(k)];
    ends.resize(static_cast<std::size_t>(k));
    starts.resize(static_cast<std::size_t>(k - diff));
  };

  GroupEndIndex* ix = nullptr;
  if (!(f.endsSorted && ends.size() >= kIndexFrom)) {
    // Ends recorded while the index is not in use are not in it.
    if (f.endIndex) f.endIndex->built = false;
  } else {
    if (!f.endIndex) f.endIndex.reset(new GroupEndIndex());
    ix = f.endIndex.get();
    if (!ix->built || f.endIndexStale) {
      rebuild(*ix, f);
      f.endIndexStale = false;
    } else {
      // Since the last end was recorded only the byte just before it can
      // have been rewritten (a blank before ')', '.' or an operator).
      const Pos last = ends.back();
      for (std::size_t k = ends.size(); k-- > 0 && ends[k] == last;) {
        if (last >= kKeyBytes && keyBefore(b, last) != ix->keyOf[k]) indexEnd(*ix, b, k, last);
      }
    }
  }

  std::ptrdiff_t k = static_cast<std::ptrdiff_t>(ends.size()) - 1;
  while (k >= 0 && k >= diff) {
    const Pos g = ends[static_cast<std::size_t>(k)];
    // With the ends in order, no earlier end can satisfy w <= 2g either.
    if (f.endsSorted && 2 * g < w) break;
    if (ix != nullptr && g <= w - kKeyBytes) {
      // Every remaining candidate is at least kKeyBytes back.
      if (w < 2 * kKeyBytes) break;
      k = findEnd(*ix, f, keyBefore(b, w), k);
      if (k < 0 || k < diff) break;
      if (2 * ends[static_cast<std::size_t>(k)] < w) break;
    }
    if (matches(k)) cut(k);
    --k;
  }
  f.w = w;
  if (!ends.empty() && w < ends.back()) f.endsSorted = false;
  ends.push_back(w);
  if (ix != nullptr && f.endsSorted) indexEnd(*ix, b, ends.size() - 1, w);
}

Step multiStatement(ScanCtx& c, FrameStack& st, Frame& f) {
  if (f.w > 0 && f.buf[f.w - 1] == ' ') --f.w;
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
  const char* d = child.buf;
  switch (resume) {
    case Resume::kWordSubquery: {
      if (f.strip.tables && f.strip.tableExpected) recordDerivedTable(f);
      bool closed = false;
      if (f.w + dl > f.limit) {
        if (f.w <= f.limit) {
          Pos k = std::min(dl, f.limit - f.w + 1);
          while (k > 0 && !isBlank(static_cast<unsigned char>(d[k - 1]))) --k;
          std::memmove(f.buf + f.w, d, static_cast<std::size_t>(k));
          f.w += k;
        }
      } else {
        std::memmove(f.buf + f.w, d, static_cast<std::size_t>(dl));
        f.w += dl;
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
      if (f.w + dl <= f.limit) {
        std::memmove(f.buf + f.w, d, static_cast<std::size_t>(dl));
        f.w += dl;
      }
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
        std::memcpy(f.buf + f.w, ";...", static_cast<std::size_t>(k));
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

}  // namespace bw::bench::legacy_digest
