// The main loop of the digest scanner: blanks, comments, literals, words,
// quoted identifiers and punctuation, and the driver that runs nested scans
// from an explicit stack.
//
// For the byte at the read position the loop applies the first of these rows
// that matches; the order is part of every digest. Comments below name the
// rows by number.
//    1 blanks                    10 "..." (MySQL, no ANSI quotes)
//    2 /* */ and /*!NNNNN        11 N'...' (MySQL)
//    3 */                        12 _charset '...' (MySQL)
//    4 "-- " comments (DEL too)  13 '...' (other dialects)
//    5 // comments (Cassandra)   14 $tag$ quoting (PostgreSQL)
//    6 # comments (MySQL)        15 quoted identifiers
//    7 b'' B'' x'' X''           16 numbers
//    8 e'' E'' (PostgreSQL)      17 words
//    9 '...' (MySQL)             18 punctuation

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "core/digest/comments_internal.h"
#include "core/digest/options.h"
#include "core/digest/scanner_internal.h"

namespace bw::core::digest {
namespace {

std::atomic<bool> g_checks{false};

// A word, an identifier or a literal that starts before the limit is read to
// its end: the buffer keeps this many bytes behind the limit.
constexpr Pos kLookAhead = 63;

thread_local FrameStack t_stack;

constexpr SqlDigestFlags kStripBits = kStripSelectColumns | kStripSelectColumnsOnTruncate | kStripUpdateColumns |
                                      kStripUpdateColumnsOnTruncate | kStripInsertColumns | kStripSelectTablesAlways |
                                      kStripSelectTablesOnTruncate | kStripConditionsAlways |
                                      kStripConditionsOnTruncate;

// Drops a "--", "//" or "#" comment: everything up to and including the next
// '\n' and the blanks after it; without a '\n' the scan stops.
void dropLine(Frame& f, Pos from) {
  const void* nl = from < f.len ? std::memchr(f.buf + from, '\n', static_cast<std::size_t>(f.len - from)) : nullptr;
  if (nl == nullptr) {
    f.stop();
    return;
  }
  Pos p = static_cast<const char*>(nl) - f.buf + 1;
  f.i = p + static_cast<Pos>(skipWhitespace(f.from(p)));
}

void skipLiteral(Frame& f, Pos start, unsigned char quote, int alternate, bool doubling) {
  f.i = start + static_cast<Pos>(skipStringliteral(f.from(start), quote, alternate, doubling));
  f.put('?');
}

// Digits (and hex runs that join them) become one '?'; hex-looking bytes
// written just before are taken back into it: "tab1" gives "t?". in and out
// are the frame's read and write bases.
inline void hexRun(const char* in, char* out, Pos len, Pos& i, Pos& w) {
  Pos n = 0;
  while (i + n < len && isHexDigit(static_cast<unsigned char>(in[i + n]))) ++n;
  Pos s = 0;
  while (s < w) {
    unsigned char c = static_cast<unsigned char>(out[w - 1 - s]);
    if (!isHexDigit(c) && c != '?') break;
    ++s;
  }
  if (s > 1 || n > 1 || (s == 1 && out[w - 1] == '?')) w -= s;
  out[w++] = '?';
  i += n;
}

// A hex letter right after an input '_' starts a hex run when digits follow
// its letters ("user_ab12").
inline bool hexAfterUnderscore(const char* b, Pos len, Pos i) {
  return i > 0 && b[i - 1] == '_' && hexLookahead(std::string_view(b + i, static_cast<std::size_t>(len - i)));
}

// Lower-case of each letter, 0 for every other byte.
constexpr auto kLowerLetter = [] {
  std::array<char, 256> t{};
  for (int x = 'a'; x <= 'z'; ++x) t[x] = static_cast<char>(x);
  for (int x = 'A'; x <= 'Z'; ++x) t[x] = static_cast<char>(x | 0x20);
  return t;
}();

// Copies the run of letters at in[i..len) lower-cased to out[w..] and
// returns its length. Byte by byte on purpose: wider loads and stores here
// overlap the stores of the tokens just before and after, and the processor
// then stalls on them (words are short and close together).
[[gnu::always_inline]] inline Pos copyLetters(const char* in, char* out, Pos len, Pos i, Pos w) {
  Pos n = 0;
  while (i + n < len) {
    const char l = kLowerLetter[static_cast<unsigned char>(in[i + n])];
    if (l == 0) break;
    out[w + n] = l;
    ++n;
  }
  return n;
}

bool executableComment(const ScanCtx& c, const Frame& f, Pos i) {
  if (!c.mysql || f.buf[i + 2] != '!' || f.len - (i + 3) <= 9) return false;
  if (!isBlank(static_cast<unsigned char>(f.buf[i + 8]))) return false;
  for (Pos k = i + 3; k < i + 8; ++k) {
    if (!isDigit(static_cast<unsigned char>(f.buf[k]))) return false;
  }
  std::string_view version(f.buf + i + 3, 5);
  return version >= "10000" && version <= "89999";
}

// What the main loop's own paths read for every token, copied out of the
// context and the frame: a byte stored through the buffer may alias their
// fields, which would make the compiler load them again after every store.
struct Hot {
  char* in;   // read base
  char* out;  // write base
  Pos len, limit;
  bool cstar, pgsql;
  bool stripAny;  // the frame's stripping state is in use (fixed for a scan)
};

Hot hotOf(const ScanCtx& c, const Frame& f) {
  return Hot{f.buf, f.out, f.len, f.limit, c.cstar, c.pgsql, f.strip.any};
}

// Row 17. i and w are the frame's positions, held by the caller; the frame's
// own fields are brought up to date only around the calls that read them.
[[gnu::always_inline]] inline Step word(ScanCtx& c, FrameStack& st, Frame& f, const Hot& h, Pos& i, Pos& w) {
  char* const in = h.in;
  char* const b = h.out;
  const Pos len = h.len;
  const Pos ws = w;
  const Pos wi = i;
  if (h.cstar && skipHexOrUuidLiteral(f.from(i)).second) {
    b[w++] = '?';
    i += 36;
  }
  // Whether the input byte before i is '_': a hex letter there may start a
  // hex run ("user_ab12"). What earlier writes put over that byte keeps its
  // '_'-ness.
  bool afterUnderscore = i > 0 && in[i - 1] == '_';
  for (;;) {
    if (afterUnderscore) {
      afterUnderscore = false;
      if (i < len && isHexLetter(static_cast<unsigned char>(in[i])) &&
          hexLookahead(std::string_view(in + i, static_cast<std::size_t>(len - i)))) {
        hexRun(in, b, len, i, w);
        continue;
      }
    }
    const Pos n = copyLetters(in, b, len, i, w);
    i += n;
    w += n;
    if (i >= len) break;
    const unsigned char x = static_cast<unsigned char>(in[i]);
    if (x == '_') {
      b[w++] = '_';
      ++i;
      afterUnderscore = true;
      continue;
    }
    if (!isDigit(x)) break;
    hexRun(in, b, len, i, w);
  }

  // Literal keywords, tested on the end of the digest (not on whole words).
  if (w > 5) {
    switch (b[w - 1]) {
      case 'l':
        if (endsWith(b, w, "=null") || endsWith(b, w, "= null") || (h.cstar && endsWith(b, w, "null"))) {
          w -= 4;
          b[w++] = '?';
        }
        break;
      case 'e':
        if (endsWith(b, w, "true")) {
          w -= 4;
          b[w++] = '?';
        } else if (w > 6 && endsWith(b, w, "false")) {
          w -= 5;
          b[w++] = '?';
        }
        break;
      case 'n':
        if (h.pgsql && w - wi == 17 && i < h.limit && endsWith(b, w, "start_replication")) {
          Pos j = i + static_cast<Pos>(skipWhitespace(f.from(i)));
          Pos k = static_cast<Pos>(skipNonwhitespace(f.from(j)));
          // The marker is written only where it cannot overwrite unread input.
          if (k > 0 && !equalFold(std::string_view(in + j, k), "slot") && w + 2 <= j + k) {
            b[w++] = ' ';
            b[w++] = '?';
            i = j + k;
          }
        }
        break;
      default:
        break;
    }
  }

  if (w > h.limit) {
    while (w > 1) {
      unsigned char r = static_cast<unsigned char>(b[--w]);
      if (!isLower(r) && r != '_' && r != '?') break;
    }
  }

  if (ws > 0 && w - ws == 6 && b[ws - 1] == '(' && std::memcmp(b + ws, "select", 6) == 0) {
    w = ws;
    i -= 6;
    std::memcpy(in + i, "select", 6);
    f.i = i;
    f.w = w;
    startChild(c, st, f, i, true, Resume::kWordSubquery);
    return Step::kChild;
  }
  if (h.stripAny && !f.version) {
    f.i = i;
    f.w = w;
    trackWord(c, f, ws);
    i = f.i;
    w = f.w;
  }
  return Step::kContinue;
}

// word() for the rows that work on the frame's positions.
Step wordOnFrame(ScanCtx& c, FrameStack& st, Frame& f) {
  Pos i = f.i, w = f.w;
  const Step step = word(c, st, f, hotOf(c, f), i, w);
  f.i = i;
  f.w = w;
  return step;
}

void quotedIdentifier(Frame& f, unsigned char quote) {
  const char* const in = f.buf;
  char* const b = f.out;
  const Pos len = f.len;
  // Positions in locals: stores through b may alias the frame's fields.
  Pos i = f.i, w = f.w;
  const Pos end = i + static_cast<Pos>(skipStringliteral(f.from(i), quote, kNoQuote, false));
  const Pos ws = w;
  b[w++] = static_cast<char>(quote);
  ++i;
  while (i < end) {
    const unsigned char x = static_cast<unsigned char>(in[i]);
    if (x >= 'A' && x <= 'Z') {
      if (x <= 'F' && hexAfterUnderscore(in, len, i)) {
        hexRun(in, b, len, i, w);
        continue;
      }
      b[w++] = static_cast<char>(x | 0x20);
      ++i;
    } else if (isDigit(x) || (isHexLetter(x) && hexAfterUnderscore(in, len, i))) {
      hexRun(in, b, len, i, w);
    } else {
      b[w++] = static_cast<char>(x);
      ++i;
    }
  }
  f.i = i;
  f.w = w > f.limit ? ws + 1 : w;
  if (f.w > ws + 1 && !f.version) trackQuotedIdent(f, ws);
}

void skipBlanksToLimit(Frame& f) {
  while (f.i < f.limit && isBlank(static_cast<unsigned char>(f.buf[f.i]))) ++f.i;
}

// With '(' just written: whether an IN list or a tuple list can start here.
// Both need a keyword before the '(' (perhaps with one blank between):
// "in", "value", "values" or "field". Its last letter rules out most groups
// before any text is compared.
inline bool mayFold(const Frame& f) {
  Pos p = f.w - 2;
  if (p >= 0 && f.out[p] == ' ') --p;
  if (p < 0) return false;
  switch (f.out[p]) {
    case 'n': case 'e': case 's': case 'd':
      return true;
    default:
      return false;
  }
}

Step punctuation(ScanCtx& c, FrameStack& st, Frame& f, unsigned char ch) {
  char* b = f.out;
  if (ch == '.' && !f.version) {
    if (f.w > 0 && b[f.w - 1] == ' ') {
      b[f.w - 1] = '.';
    } else {
      f.put('.');
    }
    ++f.i;
    skipBlanksToLimit(f);
    return Step::kContinue;
  }
  if (ch == ';') {
    if (c.truncMulti && !f.nested) return multiStatement(c, st, f);
    if (f.strip.any) statementEnd(c, f, f.i, false);
    f.put(';');
    ++f.i;
    return Step::kContinue;
  }
  f.put(static_cast<char>(ch));
  ++f.i;
  switch (ch) {
    case '[':
      if (c.pgsql) arrayRule(f);
      break;
    case '(':
      if (f.strip.insPos != -1 && insertColumnRule(c, f)) return Step::kStoppedEarly;
      if (mayFold(f)) {
        if (inListApplies(f)) return inList(c, st, f);
        if (tupleApplies(f)) {
          tuples(c, f);
          break;
        }
      }
      pushStart(f);
      skipBlanksToLimit(f);
      ++f.depth;
      break;
    case ')':
      if (f.w > 1 && b[f.w - 2] == ' ') {
        b[f.w - 2] = ')';
        --f.w;
      }
      if (f.nested && f.depth == 0) {
        --f.w;
        f.endedByParen = true;
        return Step::kEnded;
      }
      --f.depth;
      repeatedGroups(f);
      break;
    case '!':
    case ':':
      if (!(f.i < f.limit && f.buf[f.i] == '=')) break;
      [[fallthrough]];
    case '=':
    case '<':
    case '>':
      if (f.w > 1 && b[f.w - 2] == ' ') {
        b[f.w - 2] = static_cast<char>(ch);
        --f.w;
      }
      skipBlanksToLimit(f);
      break;
    default:
      break;
  }
  return Step::kContinue;
}

// Lead-byte classes: which rows of the main loop can apply to a byte.
enum : std::uint8_t {
  kLeadOther,    // punctuation only
  kLeadBlank,    // blanks
  kLeadWord,     // letters that start nothing but a word
  kLeadPrefix,   // b B x X e E n N: a literal prefix or a word
  kLeadDigit,    // a number, else a word
  kLeadSlash,    // "/*", "//"
  kLeadStar,     // "*/"
  kLeadMinus,    // "--", a sign
  kLeadSign,     // '+', '.': a number, else punctuation
  kLeadHash,     // '#'
  kLeadSingle,   // '\''
  kLeadDouble,   // '"'
  kLeadBacktick, // '`'
  kLeadUnder,    // '_': a character-set introducer
  kLeadDollar,   // '$'
};
constexpr auto kLead = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c <= 0x20; ++c) t[c] = kLeadBlank;
  t[0xA0] = kLeadBlank;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLeadWord;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kLeadWord;
  for (int c : {'b', 'B', 'x', 'X', 'e', 'E', 'n', 'N'}) t[c] = kLeadPrefix;
  for (int c = '0'; c <= '9'; ++c) t[c] = kLeadDigit;
  t['/'] = kLeadSlash;
  t['*'] = kLeadStar;
  t['-'] = kLeadMinus;
  t['+'] = kLeadSign;
  t['.'] = kLeadSign;
  t['#'] = kLeadHash;
  t['\''] = kLeadSingle;
  t['"'] = kLeadDouble;
  t['`'] = kLeadBacktick;
  t['_'] = kLeadUnder;
  t['$'] = kLeadDollar;
  return t;
}();

// Row 18 for punctuation that reads nothing but the digest written so far:
// operators and other plain bytes. Returns false for the bytes with rules of
// their own (';', '(', ')', '[').
[[gnu::always_inline]] inline bool simplePunctuation(const Hot& h, unsigned char ch, Pos& i, Pos& w) {
  const char* const in = h.in;
  char* const b = h.out;
  switch (ch) {
    case ';': case '(': case ')': case '[':
      return false;
    case '!': case ':':
      b[w++] = static_cast<char>(ch);
      ++i;
      if (!(i < h.limit && in[i] == '=')) return true;
      break;
    case '=': case '<': case '>':
      b[w++] = static_cast<char>(ch);
      ++i;
      break;
    default:
      b[w++] = static_cast<char>(ch);
      ++i;
      return true;
  }
  // An operator: a blank written just before it goes, and blanks after it
  // are skipped.
  if (w > 1 && b[w - 2] == ' ') {
    b[w - 2] = static_cast<char>(ch);
    --w;
  }
  while (i < h.limit && isBlank(static_cast<unsigned char>(in[i]))) ++i;
  return true;
}

// Row 16 for its most common case: a run of digits ended by a byte that is
// neither '.' nor a word byte (nor the end of the buffer). Anything else
// goes to numberRow. Returns false when it does not apply.
[[gnu::always_inline]] inline bool plainNumber(const Hot& h, Pos& i, Pos& w) {
  const char* const in = h.in;
  Pos j = i + 1;
  while (j < h.len && isDigit(static_cast<unsigned char>(in[j]))) ++j;
  if (j < h.len && (in[j] == '.' || isWordByte(static_cast<unsigned char>(in[j])))) return false;
  if (w < h.limit) h.out[w++] = '?';
  i = j;
  return true;
}

// Row 16: a number literal at f.i. Returns false when none starts there.
[[gnu::always_inline]] inline bool numberRow(Frame& f, unsigned char ch) {
  char* b = f.out;
  const Pos i = f.i;
  Pos n = static_cast<Pos>(skipNumberLiteral(f.from(i), f.written()));
  if (n == 0) return false;
  Pos w = f.w;
  if (isSign(ch) && w > 0) {
    unsigned char last = static_cast<unsigned char>(b[w - 1]);
    if (last == '?' || last == '_' || isLower(last) || (last == ' ' && w != 1 && b[w - 2] == '?')) {
      b[w++] = static_cast<char>(ch);
    }
  }
  if (w < f.limit) b[w++] = '?';
  f.w = w;
  f.i = i + n;
  return true;
}

// The rows for every byte but letters, blanks and plain numbers, in
// order; the first row that matches applies. They work on the frame's
// positions. The lead-byte class skips the rows that cannot apply.
Step otherRows(ScanCtx& c, FrameStack& st, Frame& f, unsigned char ch, std::uint8_t lead) {
  char* const b = f.buf;
  const Pos limit = f.limit;
  const Pos i = f.i;
  const bool hasNext = i + 1 < limit;
  switch (lead) {
    case kLeadPrefix:
      if (hasNext && b[i + 1] == '\'') {
        if (ch == 'b' || ch == 'B' || ch == 'x' || ch == 'X') {  // 7
          skipLiteral(f, i + 1, '\'', kNoQuote, false);
          return Step::kContinue;
        }
        if (c.pgsql && (ch == 'e' || ch == 'E')) {  // 8
          skipLiteral(f, i + 1, '\'', kNoQuote, false);
          return Step::kContinue;
        }
        if (c.mysql && (ch == 'n' || ch == 'N')) {  // 11
          skipLiteral(f, i + 1, '\'', alternateQuote(c, '\''), false);
          return Step::kContinue;
        }
      }
      return wordOnFrame(c, st, f);  // 17
    case kLeadDigit:
      if (numberRow(f, ch)) return Step::kContinue;  // 16 (plainNumber did not apply)
      return wordOnFrame(c, st, f);  // 17
    case kLeadSlash:
      if (hasNext && b[i + 1] == '*') {  // 2
        if (i == limit - 2) {
          f.stop();
          return Step::kContinue;
        }
        if (executableComment(c, f, i)) {
          f.putText("/*!");
          f.i = i + 3;
          f.version = true;
          return Step::kContinue;
        }
        CommentSkip cs = skipDashStarComment(f.from(i), *c.tags, c.nameValue, c.tagDelim, c.flags, c.collector);
        f.i = i + static_cast<Pos>(cs.skip);
        if (cs.blanksFollowed && f.w > 0 && f.out[f.w - 1] != ' ') f.put(' ');
        return Step::kContinue;
      }
      if (c.cstar && hasNext && b[i + 1] == '/') {  // 5
        if (i + 2 >= limit) {
          f.stop();
        } else {
          dropLine(f, i + 2);
        }
        return Step::kContinue;
      }
      break;
    case kLeadStar:
      if (hasNext && b[i + 1] == '/') {  // 3
        f.putText("*/");
        f.i = i + 2;
        f.version = false;
        return Step::kContinue;
      }
      break;
    case kLeadMinus:
      if (hasNext && b[i + 1] == '-') {  // 4
        if (i + 2 >= limit) {
          f.stop();
          return Step::kContinue;
        }
        // The server's "--" comment starts before DEL too, a control byte
        // that is no blank.
        if (isBlank(static_cast<unsigned char>(b[i + 2])) || b[i + 2] == '\x7f') {
          dropLine(f, i + 2);
          return Step::kContinue;
        }
      }
      if (numberRow(f, ch)) return Step::kContinue;  // 16
      break;
    case kLeadSign:
      if (numberRow(f, ch)) return Step::kContinue;  // 16
      break;
    case kLeadHash:
      if (c.mysql) {  // 6
        dropLine(f, i + 1);
        return Step::kContinue;
      }
      break;
    case kLeadSingle:
      if (c.mysql) {  // 9
        skipLiteral(f, i, '\'', alternateQuote(c, '\''), false);
      } else {  // 13
        skipLiteral(f, i, '\'', kNoQuote, c.pgsql);
      }
      return Step::kContinue;
    case kLeadDouble:
      if (c.mysql && !c.ansi) {  // 10
        skipLiteral(f, i, '"', '\'', false);
        return Step::kContinue;
      }
      if (c.ansi) {  // 15
        quotedIdentifier(f, ch);
        return Step::kContinue;
      }
      break;
    case kLeadBacktick:
      if (c.mysql) {  // 15
        quotedIdentifier(f, ch);
        return Step::kContinue;
      }
      break;
    case kLeadUnder:
      if (c.mysql && i + 2 < limit) {  // 12
        Pos run = static_cast<Pos>(skipAlphanumeric(f.from(i + 1)));
        if (run > 0) {
          Pos q = i + 1 + run;
          q += static_cast<Pos>(skipWhitespace(f.from(q)));
          if (q < limit && (b[q] == '\'' || (b[q] == '"' && !c.ansi))) {
            unsigned char quote = static_cast<unsigned char>(b[q]);
            skipLiteral(f, q, quote, quote == '\'' ? alternateQuote(c, '\'') : '\'', false);
            return Step::kContinue;
          }
        }
      }
      break;
    case kLeadDollar:
      if (c.pgsql && (i + 1 == limit || !isDigit(static_cast<unsigned char>(b[i + 1])))) {  // 14
        const char* dollar = static_cast<const char*>(
            i + 1 < f.len ? std::memchr(b + i + 1, '$', static_cast<std::size_t>(f.len - i - 1)) : nullptr);
        if (dollar == nullptr) {
          f.stop();
        } else {
          Pos tagEnd = dollar - b + 1;
          std::string_view tag(b + i, static_cast<std::size_t>(tagEnd - i));
          std::size_t at = f.from(tagEnd).find(tag);
          if (at == std::string_view::npos) {
            f.stop();
          } else {
            f.i = tagEnd + static_cast<Pos>(at) + static_cast<Pos>(tag.size());
          }
        }
        f.put('?');
        return Step::kContinue;
      }
      break;
    default:
      break;
  }
  return punctuation(c, st, f, ch);  // 18
}

// The main loop. The read and write positions stay in registers on the
// paths of most tokens (words, blanks, plain numbers); the frame holds them
// while other rows run. kChecks: trap when the write position passes the
// read position (a separate copy of the loop, so that ordinary scans do not
// test for it).
template <bool kChecks>
Step scanLoop(ScanCtx& c, FrameStack& st, Frame& f) {
  const Hot h = hotOf(c, f);
  const char* const in = h.in;
  char* const b = h.out;
  Pos i = f.i, w = f.w;
  while (i < h.limit) {
    if (kChecks && (w > i || b + w > in + i)) __builtin_trap();
    const unsigned char ch = static_cast<unsigned char>(in[i]);
    const std::uint8_t lead = kLead[ch];
    // A prefix letter not followed by a quote starts a plain word.
    if (lead == kLeadWord || (lead == kLeadPrefix && !(i + 1 < h.limit && in[i + 1] == '\''))) {  // 17
      if (word(c, st, f, h, i, w) == Step::kChild) return Step::kChild;
      continue;
    }
    if (lead == kLeadBlank) {  // 1
      if (w > 0 && b[w - 1] != ' ') b[w++] = ' ';
      ++i;
      while (i < h.len && isBlank(static_cast<unsigned char>(in[i]))) ++i;
      continue;
    }
    if (lead == kLeadDigit && plainNumber(h, i, w)) continue;  // 16
    if (lead == kLeadOther && simplePunctuation(h, ch, i, w)) continue;  // 18
    if (ch == '.' && !(i + 1 < h.len && isDigit(static_cast<unsigned char>(in[i + 1])))) {  // 18
      // A '.' that starts no number joins the names around it ("a . b").
      if (f.version) {
        b[w++] = '.';
        ++i;
        continue;
      }
      if (w > 0 && b[w - 1] == ' ') {
        b[w - 1] = '.';
      } else {
        b[w++] = '.';
      }
      ++i;
      while (i < h.limit && isBlank(static_cast<unsigned char>(in[i]))) ++i;
      continue;
    }
    f.i = i;
    f.w = w;
    const Step step = otherRows(c, st, f, ch, lead);
    if (step != Step::kContinue) return step;
    i = f.i;
    w = f.w;
  }
  f.i = i;
  f.w = w;
  return Step::kEnded;
}

void initFrame(const ScanCtx& c, Frame& f, char* buf, char* out, bool rawLayout, Pos len, bool nested) {
  f.buf = buf;
  f.out = out;
  f.rawLayout = rawLayout;
  f.nested = nested;
  f.depth = 0;
  f.w = 0;
  f.version = f.endedByParen = f.stoppedEarly = f.done = false;
  f.endsSorted = true;
  f.levelsValid = true;
  f.starts.clear();
  f.startMax.clear();
  f.ends.clear();
  f.endLevels.clear();
  if (f.endIndex || f.endIndexStaleFrom != -1) resetGroupEndIndex(f);
  f.resume = Resume::kNone;
  f.childStart = 0;
  f.consumed = 0;
  Pos n = len;
  if (c.maxLen >= n || c.noLimit) {
    f.limit = n;
  } else {
    f.limit = c.maxLen;
    if (n > c.maxLen + kLookAhead) n = c.maxLen + kLookAhead;
  }
  f.len = n;
  f.truncated = f.limit < n;
  f.i = 0;
  if (f.limit == 0) {
    // An empty digest with all flags false; a nested scan consumes its text.
    f.truncated = false;
    f.done = true;
    f.consumed = nested ? len - 1 : -1;
    f.strip.reset();
    return;
  }
  if (c.stripMaybe) {
    stripInit(c, f);
  } else {
    f.strip.off();
  }
  f.i = static_cast<Pos>(skipWhitespace(f.from(0)));
}

// End of the scan: table list, stripping, trailing blanks and ';'.
void finishScan(ScanCtx& c, Frame& f) {
  if (f.strip.any) statementEnd(c, f, f.limit, true);
  while (f.w > 0 && (f.out[f.w - 1] == ' ' || f.out[f.w - 1] == ';')) --f.w;
  if (f.nested) {
    f.consumed = f.i - 1;
    f.truncated = false;
  } else {
    f.consumed = f.limit - 1;
  }
}

ScanResult runScanner(ScanCtx& c, char* buf, Pos len, bool nested) {
  FrameStack& st = t_stack;
  const std::size_t base = st.size();
  Frame& root = st.push();
  initFrame(c, root, buf, buf, false, len, nested);
  ScanResult result;
  for (;;) {
    Frame& f = st.top();
    if (!f.done) {
      Step step = c.checks ? scanLoop<true>(c, st, f) : scanLoop<false>(c, st, f);
      if (step == Step::kChild) continue;
      if (step == Step::kStoppedEarly) {
        f.stoppedEarly = true;
        f.truncated = false;
        f.consumed = f.i - 1;
      } else {
        finishScan(c, f);
      }
      f.done = true;
    }
    if (st.size() == base + 1) break;
    Frame& child = st.top();
    Frame& parent = st.parentOfTop();
    resumeParent(parent, child);
    st.pop();
  }
  Frame& f = st.top();
  result.length = f.w;
  result.endedByParen = f.endedByParen;
  result.stoppedEarly = f.stoppedEarly;
  result.truncated = f.truncated;
  result.consumed = f.consumed;
  st.pop();
  if (st.size() == 0) st.trimIfLarge();
  return result;
}

}  // namespace

void StripState::reset() {
  // Field by field, so that the name storage keeps its capacity.
  any = tables = conditions = false;
  selCols = updCols = insCols = selExpr = updExpr = insExpr = false;
  selStart = selEnd = updStart = updEnd = insPos = condStart = condEnd = tabStart = tabEnd = -1;
  selDepth = updDepth = 0;
  explainSeen = updDepthSet = selectSeen = tableExpected = false;
  lastCol = ColumnKind::kNone;
  tableBytes.clear();
  tableNames.clear();
}

void FrameStack::grow() { frames_.push_back(std::make_unique<Frame>()); }

void FrameStack::trim() {
  constexpr std::size_t kKeepFrames = 8;
  if (frames_.size() > kKeepFrames) frames_.resize(kKeepFrames);
  const std::size_t used = std::min(highWater_, frames_.size());
  highWater_ = 0;
  for (std::size_t k = 0; k < used; ++k) {
    auto& f = frames_[k];
    if (f->starts.capacity() > kKeepEntries) std::vector<Pos>().swap(f->starts);
    if (f->startMax.capacity() > kKeepEntries) std::vector<Pos>().swap(f->startMax);
    if (f->ends.capacity() > kKeepEntries) std::vector<Pos>().swap(f->ends);
    if (f->endLevels.capacity() > kKeepEntries) std::vector<Pos>().swap(f->endLevels);
    if (f->strip.tableNames.capacity() > kKeepEntries) f->strip = StripState();
    trimGroupEndIndex(*f);
  }
}

void setInvariantChecks(bool on) { g_checks.store(on); }

int alternateQuote(const ScanCtx& c, unsigned char quote) {
  if (!c.dqString) return kNoQuote;
  return quote == '\'' ? '"' : '\'';
}

void startChild(ScanCtx& c, FrameStack& st, Frame& parent, Pos start, bool nested, Resume resume) {
  parent.resume = resume;
  parent.childStart = start;
  // A sub-query's digest goes straight to the parent's write position, unless
  // the raw buffer must keep its old bytes (see Frame::rawLayout). Further
  // statements are not copied back, so they write over their own text.
  const bool raw = parent.rawLayout || parent.strip.insExpr;
  char* const buf = parent.buf + start;
  char* const out = raw || resume == Resume::kMultiStatement ? buf : parent.out + parent.w;
  Frame& child = st.push();
  initFrame(c, child, buf, out, raw, parent.len - start, nested);
}

ScanResult digest(char* buf, Pos len, SqlDigestFlags flags, bool nested, std::string_view delimiters,
                  std::vector<Tag>& tags, std::string* collector) {
  ScanCtx c;
  c.flags = flags;
  c.mysql = flags.Has(kMysql);
  c.pgsql = flags.Has(kPgsql);
  c.cstar = flags.Has(kCstar);
  c.ansi = flags.Has(kAnsiQuotes);
  c.dqString = c.mysql && !c.ansi;
  c.truncMulti = flags.Has(kTruncateMultiStmt);
  c.noLimit = flags.Has(kNoLengthLimit);
  if (delimiters.size() == 2) {
    c.nameValue = delimiters[0];
    c.tagDelim = delimiters[1];
  } else {
    const delimitersFlag& d = TagDelimiters();
    c.nameValue = d.NameValue();
    c.tagDelim = d.Tag();
  }
  c.maxLen = MaxDigestLength();
  c.tags = &tags;
  c.collector = flags.Has(kCollectComments) ? collector : nullptr;
  c.reSelect = SelectColumnRegexp();
  c.reUpdate = UpdateColumnRegexp();
  c.reInsert = InsertColumnRegexp();
  c.stripMaybe = (flags & kStripBits) != SqlDigestFlags() || c.reSelect != nullptr || c.reUpdate != nullptr ||
                 c.reInsert != nullptr;
  c.checks = g_checks.load(std::memory_order_relaxed);
  return runScanner(c, buf, len, nested);
}

namespace {

// The bytes of a verb after its first: a-z and '_'.
constexpr auto kVerbByte = [] {
  std::array<bool, 256> t{};
  for (int x = 'a'; x <= 'z'; ++x) t[x] = true;
  t['_'] = true;
  return t;
}();

}  // namespace

std::size_t ScannedLength(std::size_t n, SqlDigestFlags flags) {
  const auto max = static_cast<std::size_t>(MaxDigestLength());
  if (flags.Has(kNoLengthLimit) || max >= n) return n;
  if (max == 0) return 0;
  return std::min(n, max + static_cast<std::size_t>(kLookAhead));
}

std::string_view getVerb(std::string_view d) {
  std::size_t p = 0;
  const std::size_t n = d.size();
  for (;;) {
    while (p < n && (isBlank(at(d, p)) || d[p] == '(')) ++p;
    if (n - p >= 3 && d[p] == '/' && d[p + 1] == '*' && d[p + 2] == '!') {
      std::size_t close = d.find("*/", p + 3);
      if (close == std::string_view::npos) return {};
      p = close + 2;
      continue;
    }
    break;
  }
  if (p >= n) return {};
  std::size_t q = p;
  if (isLower(at(d, q))) {
    ++q;
    while (q < n && kVerbByte[at(d, q)]) ++q;
  }
  if (q < n && at(d, q) >= 0x7F) return {};
  return d.substr(p, q - p);
}

DigestResult Digest(std::string text, SqlDigestFlags flags, std::initializer_list<std::string_view> delimiters) {
  DigestResult r;
  std::string_view delims = delimiters.size() > 0 ? *delimiters.begin() : std::string_view();
  ScanResult s = digest(text.data(), static_cast<Pos>(text.size()), flags, false, delims, r.Tags, &r.Comments);
  text.resize(static_cast<std::size_t>(s.length));
  r.Verb.assign(getVerb(text));
  if (!r.Comments.empty()) r.Comments += "*/";
  r.Digest = std::move(text);
  r.Truncated = s.truncated;
  return r;
}

}  // namespace bw::core::digest
