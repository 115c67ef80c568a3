#include "bw-mysql-metrics/status/detectors/replica_errors.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <tuple>
#include <vector>

#include "bw-mysql-metrics/status/detectors/replica_errors_internal.h"
#include "core/sqltext/secrets.h"

namespace bw::bw_mysql_metrics::status::detectors {

namespace {

// The most bytes of a server's message (its message buffer less the
// terminating zero), and of a database's or table's name (64 characters).
constexpr size_t kMessageBytes = 511;
constexpr size_t kNameBytes = 64 * 4;

// A row event's conditions, each " %s, Error_code: %d;" (the 'l' part).
constexpr std::string_view kRowConditionCode = ", Error_code: ";

// ---- the reading program ----
//
// Every message the text may be is compiled into one program of literal
// words, parts (the bytes a conversion printed, within the server's bounds)
// and forks: a nondeterministic automaton whose readings of a text are the
// ways the text may have been printed. It is run forwards to find where
// each step may be reached, then backwards to find where each step may go
// on to a whole reading; a part that does both at a byte is part of some
// reading. No reading is listed: a text of repeated shapes (a row event's
// conditions) may have more readings than can be, yet the program's steps
// at each byte are few. The texts are short (the server keeps 1,023
// bytes) and come with a replication event, so the program is built for
// each text.

enum class Op : uint8_t { kLit, kPart, kSplit, kMatch, kFail };
enum class Cls : uint8_t { kNone, kAny, kDigit, kSignDigit, kHex, kWord };
enum class Kind : uint8_t { kName, kValue, kText, kStatement };

struct Inst {
  Op op;
  std::string_view lit = {};  // kLit's bytes
  // kPart: what it is, the class of its first byte (kNone: none of its
  // own) and of the others, the quote around it (0: none) and its most
  // bytes, quotes included (0: no bound).
  Kind kind = Kind::kName;
  Cls first = Cls::kNone;
  Cls rest = Cls::kAny;
  char quote = 0;
  size_t max = 0;
  int next = -1;
  int alt = -1;  // kSplit's other way
};

bool inClass(char c, Cls cls) {
  const bool digit = c >= '0' && c <= '9';
  switch (cls) {
    case Cls::kNone:
      return false;
    case Cls::kAny:
      return true;
    case Cls::kDigit:
      return digit;
    case Cls::kSignDigit:
      return digit || c == '-';
    case Cls::kHex:
      return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    case Cls::kWord:
      return digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  return false;
}

// One piece of a format: its literal text, or a conversion.
struct Piece {
  std::string literal;
  char conversion = 0;  // 0 for a literal
  char part = 0;        // the letter of a text conversion
  char quote = 0;       // a value's quotes, hidden with it
  bool backquoted = false;
  size_t precision = 0;  // the most characters printed, 0 for no bound
};

std::vector<Piece> pieces(std::string_view format, std::string_view parts) {
  std::vector<Piece> out;
  size_t nextPart = 0;
  auto literal = [&](char c) {
    if (out.empty() || out.back().conversion != 0) out.push_back({});
    out.back().literal.push_back(c);
  };
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      literal(format[i]);
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      literal('%');
      ++i;
      continue;
    }
    Piece p;
    size_t j = i + 1;
    for (; j < format.size() && std::string_view("-`'#0 +").find(format[j]) != std::string_view::npos; ++j) {
      if (format[j] == '`') p.backquoted = true;
    }
    while (j < format.size() && std::string_view("0123456789*").find(format[j]) != std::string_view::npos) ++j;
    if (j < format.size() && format[j] == '.') {
      for (++j; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j) {
        p.precision = p.precision * 10 + static_cast<size_t>(format[j] - '0');
      }
    }
    while (j < format.size() && std::string_view("*hlzjtL").find(format[j]) != std::string_view::npos) ++j;
    p.conversion = j < format.size() ? format[j] : 's';
    if (p.conversion == 's' || p.conversion == 'T') p.part = nextPart < parts.size() ? parts[nextPart++] : 'v';
    out.push_back(std::move(p));
    i = j;
  }
  // A value takes the quotes around it along.
  for (size_t k = 0; k < out.size(); ++k) {
    Piece& p = out[k];
    if (p.part != 'v') continue;
    if (p.backquoted) {
      p.quote = '`';
      continue;
    }
    if (k == 0 || k + 1 == out.size()) continue;
    std::string& before = out[k - 1].literal;
    std::string& after = out[k + 1].literal;
    if (before.empty() || after.empty() || (before.back() != '\'' && before.back() != '"') ||
        after.front() != before.back()) {
      continue;
    }
    p.quote = before.back();
    before.pop_back();
    after.erase(0, 1);
  }
  return out;
}

// How a text is read, each tried in turn until one reads it.
enum class Mode : uint8_t {
  // As a replica thread's text around the messages of their numbers. A
  // message alone is tried after: one of few words around parts of any
  // bytes ("%s value is out of range in '%s'") reads a whole wrapper's
  // text too, its value swallowing the statement.
  kWrapped,
  // As that, or as the message of the error's number alone.
  kBare,
  // As a replica thread's text around messages of unknown form (a number
  // the server words otherwise, as another release may).
  kUnknownMessages,
};

// Each known format's pieces, split once.
const std::vector<Piece>& piecesOf(const ReplicaErrorFormat& f) {
  static const auto* const all = [] {
    auto* m = new std::map<const ReplicaErrorFormat*, std::vector<Piece>>;
    const std::span<const ReplicaErrorFormat> tables[] = {ReplicaErrorMessages(), ReplicaErrorWrappers(), internal::ReplicaDumpReasons()};
    for (std::span<const ReplicaErrorFormat> table : tables) {
      for (const ReplicaErrorFormat& x : table) (*m)[&x] = pieces(x.format, x.parts);
    }
    return m;
  }();
  return all->at(&f);
}

class Builder {
 public:
  // cut: the server may have cut the text.
  Builder(std::optional<int> errorNumber, std::vector<int> rowCodes, Mode how, bool cut)
      : errorNumber_(errorNumber), rowCodes_(std::move(rowCodes)), how_(how), cut_(cut) {
    prog_.reserve(4096);
    const int match = emit({.op = Op::kMatch});
    start_ = wrapperOrMessage(true, match);
  }
  const std::vector<Inst>& Program() const { return prog_; }
  int Start() const { return start_; }

 private:
  int emit(Inst in) {
    prog_.push_back(in);
    return static_cast<int>(prog_.size()) - 1;
  }

  static std::vector<const ReplicaErrorFormat*> messagesOf(std::optional<int> code) {
    std::vector<const ReplicaErrorFormat*> out;
    if (!code) return out;
    for (const ReplicaErrorFormat& m : ReplicaErrorMessages()) {
      if (m.code == *code) out.push_back(&m);
    }
    return out;
  }

  // Each way compiled to go on at next; a fork between them.
  int either(const std::vector<std::function<int(int)>>& ways, int next) {
    int at = emit({.op = Op::kFail});
    for (auto it = ways.rbegin(); it != ways.rend(); ++it) {
      const int way = (*it)(next);
      at = emit({.op = Op::kSplit, .next = at, .alt = way});
    }
    return at;
  }

  // s must outlive the program: a format's piece, a constant, or kept in
  // texts_.
  int literal(std::string_view s, int next) {
    if (s.empty()) return next;
    return emit({.op = Op::kLit, .lit = s, .next = next});
  }

  // A part of the text: its bytes, at least one of first when given, at
  // most max (0: no bound).
  int part(Kind kind, int next, Cls rest = Cls::kAny, Cls first = Cls::kNone, char quote = 0, size_t max = 0) {
    return emit({.op = Op::kPart,
                 .kind = kind,
                 .first = first,
                 .rest = rest,
                 .quote = quote,
                 .max = max != 0 && quote != 0 ? max + 2 : max,
                 .next = next});
  }

  int number(char conversion, int next) {
    switch (conversion) {
      case 'u':
        return part(Kind::kName, next, Cls::kDigit, Cls::kDigit);
      case 'x':
      case 'X':
        return part(Kind::kName, next, Cls::kHex, Cls::kHex);
      case 'c':
        return part(Kind::kName, next, Cls::kNone, Cls::kAny);
      case 'M':  // the number and its system text: 111 "Connection refused"
        next = literal("\"", next);
        next = part(Kind::kName, next);
        next = literal(" \"", next);
        return part(Kind::kName, next, Cls::kDigit, Cls::kSignDigit);
      default:
        return part(Kind::kName, next, Cls::kDigit, Cls::kSignDigit);
    }
  }

  // What the error's own number says; text of an unknown form when the
  // number is not known.
  int message(std::optional<int> code, int next) {
    const std::vector<const ReplicaErrorFormat*> ms =
        how_ != Mode::kUnknownMessages ? messagesOf(code) : std::vector<const ReplicaErrorFormat*>{};
    if (ms.empty()) return part(Kind::kText, next, Cls::kAny, Cls::kNone, 0, kMessageBytes);
    std::vector<std::function<int(int)>> ways;
    for (const ReplicaErrorFormat* m : ms) ways.push_back([this, m](int n) { return format(*m, n, kMessageBytes); });
    return either(ways, next);
  }

  // A wrapper (one that nests none when nested), or the message of the
  // error's number alone where the reading allows.
  int wrapperOrMessage(bool top, int next) {
    std::vector<std::function<int(int)>> ways;
    for (const ReplicaErrorFormat& w : ReplicaErrorWrappers()) {
      if (top || w.parts.find('e') == std::string_view::npos) {
        ways.push_back([this, &w](int n) { return format(w, n); });
      }
    }
    if (how_ == Mode::kBare) {
      for (const ReplicaErrorFormat* m : messagesOf(errorNumber_)) {
        ways.push_back([this, m](int n) { return format(*m, n, kMessageBytes); });
      }
    }
    if (how_ == Mode::kUnknownMessages && !top) {
      ways.push_back([this](int n) { return part(Kind::kText, n, Cls::kAny, Cls::kNone, 0, kMessageBytes); });
    }
    return either(ways, next);
  }

  // Any number of conditions, each read as the message of the number it
  // gives; at a cut, the last may have lost its number.
  int rowConditions(int next) {
    const int loop = emit({.op = Op::kSplit, .next = next});
    std::vector<std::function<int(int)>> ways;
    for (int code : rowCodes_) {
      ways.push_back([this, code](int n) {
        n = literal(kRowConditionCode, literal(texts_.emplace_back(std::to_string(code)), literal(";", n)));
        return literal(" ", message(code, n));
      });
    }
    if (cut_) {
      // The one the cut ends the text in, any message the servers write.
      const int end = emit({.op = Op::kFail});
      if (how_ == Mode::kUnknownMessages) {
        ways.push_back(
            [this, end](int) { return literal(" ", part(Kind::kText, end, Cls::kAny, Cls::kNone, 0, kMessageBytes)); });
      } else {
        for (const ReplicaErrorFormat& m : ReplicaErrorMessages()) {
          ways.push_back([this, end, &m](int) { return literal(" ", format(m, end, kMessageBytes)); });
        }
      }
    }
    prog_[loop].alt = either(ways, loop);
    return loop;
  }

  int dumpReason(int next, size_t max) {
    if (how_ == Mode::kUnknownMessages) return part(Kind::kText, next, Cls::kAny, Cls::kNone, 0, max);
    std::vector<std::function<int(int)>> ways;
    for (const ReplicaErrorFormat& r : internal::ReplicaDumpReasons()) {
      ways.push_back([this, &r, max](int n) { return format(r, n, max); });
    }
    return either(ways, next);
  }

  // bound: the most bytes of a part the format does not bound itself (a
  // message's: the server's message buffer), 0 for none.
  int format(const ReplicaErrorFormat& f, int next, size_t bound = 0) {
    const std::vector<Piece>& ps = piecesOf(f);
    for (auto it = ps.rbegin(); it != ps.rend(); ++it) {
      const Piece& p = *it;
      if (p.conversion == 0) {
        next = literal(p.literal, next);
        continue;
      }
      // Characters of up to four bytes, and "..." after a cut %T.
      const size_t max = p.precision != 0 ? p.precision * 4 + (p.conversion == 'T' ? 3 : 0) : bound;
      if (p.backquoted && p.part != 'v') next = literal("`", next);
      switch (p.part) {
        case 0:
          next = number(p.conversion, next);
          break;
        case 'n':
          next = part(Kind::kName, next, Cls::kAny, Cls::kNone, 0, max);
          break;
        case 'w':
          next = part(Kind::kName, next, Cls::kWord, Cls::kWord, 0, max);
          break;
        case 'i':
          next = part(Kind::kName, next, Cls::kAny, Cls::kNone, 0, kNameBytes);
          break;
        case 'v':
          next = part(Kind::kValue, next, Cls::kAny, Cls::kNone, p.quote, max);
          break;
        case 'q':
          next = part(Kind::kStatement, next);
          break;
        case 'm':
          next = message(errorNumber_, next);
          break;
        case 'e':
          next = wrapperOrMessage(false, next);
          break;
        case 'l':
          next = rowConditions(next);
          break;
        case 'b':
          next = dumpReason(next, max);
          break;
        default:  // 'x'
          next = part(Kind::kText, next, Cls::kAny, Cls::kNone, 0, max);
          break;
      }
      if (p.backquoted && p.part != 'v') next = literal("`", next);
    }
    return next;
  }

  std::optional<int> errorNumber_;
  std::vector<int> rowCodes_;
  Mode how_;
  bool cut_;
  std::vector<Inst> prog_;
  std::deque<std::string> texts_;  // the row conditions' numbers
  int start_ = -1;
};

// ---- reading ----

// Longer texts than the servers keep are not read.
constexpr size_t kMaxReadBytes = 2 * kReplicaErrorBytes;

// The program over one text: where its steps are reached and go on.
class Reader {
 public:
  Reader(const std::vector<Inst>& prog, std::string_view text, bool cut)
      : prog_(prog),
        text_(text),
        cut_(cut),
        n_(text.size()),
        seen_(prog.size(), 0),
        live_(prog.size()),
        reached_(n_ + 1) {}

  // Whether the text reads as the program from start at all.
  bool Reads(int start) {
    reach(start);
    markLive();
    return Live(start, 0);
  }

  // Each part of some reading: its step, its first byte, the ends it may
  // have in a reading (in order), and whether it may run into the cut.
  template <typename F>
  void EachPart(F f) const {
    for (size_t p = 0; p <= n_; ++p) {
      for (int pc : reached_[p]) {
        const Inst& in = prog_[static_cast<size_t>(pc)];
        if (in.op != Op::kPart || !Live(pc, p)) continue;
        std::vector<size_t> ends;
        const auto [lo, hi] = endRange(in, p);
        const std::vector<uint32_t>& at = live_[static_cast<size_t>(in.next)];  // descending
        for (auto it = std::lower_bound(at.begin(), at.end(), static_cast<uint32_t>(hi), std::greater<>());
             lo <= hi && it != at.end() && *it >= lo; ++it) {
          if (endOk(in, *it)) ends.push_back(*it);
        }
        std::reverse(ends.begin(), ends.end());
        f(in, p, ends, openAt(in, p));
      }
    }
  }

  bool Live(int pc, size_t p) const {
    const std::vector<uint32_t>& at = live_[static_cast<size_t>(pc)];  // descending
    return std::binary_search(at.begin(), at.end(), static_cast<uint32_t>(p), std::greater<>());
  }

 private:
  // The run of bytes of cls from p.
  size_t run(Cls cls, size_t p) const {
    if (cls == Cls::kAny) return n_ - p;
    size_t e = p;
    while (e < n_ && inClass(text_[e], cls)) ++e;
    return e - p;
  }

  // The ends a part started at s may have, [lo, hi] (empty when lo > hi),
  // before endOk.
  std::pair<size_t, size_t> endRange(const Inst& in, size_t s) const {
    size_t lo = s, hi = s;
    if (in.quote != 0) {
      if (s >= n_ || text_[s] != in.quote) return {1, 0};
      lo = s + 2;
      hi = n_;
    } else if (in.first != Cls::kNone) {
      if (s >= n_ || !inClass(text_[s], in.first)) return {1, 0};
      lo = s + 1;
      hi = lo + run(in.rest, lo);
    } else {
      hi = s + run(in.rest, s);
    }
    if (in.max != 0) hi = std::min(hi, s + in.max);
    return {lo, hi};
  }
  bool endOk(const Inst& in, size_t e) const { return in.quote == 0 || text_[e - 1] == in.quote; }

  // Whether a part started at s may run into the server's cut.
  bool openAt(const Inst& in, size_t s) const {
    if (!cut_ || (in.max != 0 && n_ - s > in.max)) return false;
    if (s == n_) return true;
    if (in.quote != 0) return text_[s] == in.quote;
    if (in.first != Cls::kNone) return inClass(text_[s], in.first) && run(in.rest, s + 1) == n_ - s - 1;
    return run(in.rest, s) == n_ - s;
  }

  bool whole(std::string_view lit, size_t p) const { return text_.substr(p).starts_with(lit); }
  // A literal whose start the cut ends the text with.
  bool endsAtCut(std::string_view lit, size_t p) const {
    return cut_ && p < n_ && n_ - p < lit.size() && lit.starts_with(text_.substr(p));
  }

  // Forwards: the steps the start reaches at each byte, each byte's in an
  // order that puts a step after those it goes on to at the same byte.
  void reach(int start) {
    seeds_.assign(n_ + 1, {});
    seeds_[0].push_back(start);
    for (size_t p = 0; p <= n_; ++p) {
      for (size_t k = 0; k < seeds_[p].size(); ++k) close(seeds_[p][k], p);
    }
  }

  void close(int pc, size_t p) {
    if (seen_[static_cast<size_t>(pc)] == p + 1) return;
    seen_[static_cast<size_t>(pc)] = p + 1;
    const Inst& in = prog_[static_cast<size_t>(pc)];
    switch (in.op) {
      case Op::kLit:
        if (whole(in.lit, p)) seeds_[p + in.lit.size()].push_back(in.next);
        break;
      case Op::kPart: {
        const auto [lo, hi] = endRange(in, p);
        if (lo > hi) break;
        auto end = [&](size_t e) {
          if (!endOk(in, e)) return;
          if (e == p) {
            close(in.next, p);
          } else {
            seeds_[e].push_back(in.next);
          }
        };
        const Inst& next = prog_[static_cast<size_t>(in.next)];
        if (next.op != Op::kLit) {
          for (size_t e = lo; e <= hi; ++e) end(e);
          break;
        }
        // Before words, only where they stand (or start into the cut).
        for (size_t e = text_.find(next.lit, lo); e != std::string_view::npos && e <= hi;
             e = text_.find(next.lit, e + 1)) {
          end(e);
        }
        if (!cut_) break;
        for (size_t e = std::max(lo, n_ - std::min(n_, next.lit.size() - 1)); e <= hi; ++e) {
          if (e == n_ || endsAtCut(next.lit, e)) end(e);
        }
        break;
      }
      case Op::kSplit:
        close(in.next, p);
        close(in.alt, p);
        break;
      case Op::kMatch:
      case Op::kFail:
        break;
    }
    reached_[p].push_back(pc);
  }

  // Backwards over the reached steps: whether each goes on to a whole
  // reading (in a cut text, one that reaches the cut).
  void markLive() {
    for (size_t p = n_ + 1; p-- > 0;) {
      for (int pc : reached_[p]) {
        const Inst& in = prog_[static_cast<size_t>(pc)];
        bool ok = false;
        if (cut_ && p == n_) {
          ok = in.op != Op::kFail;
        } else {
          switch (in.op) {
            case Op::kLit:
              ok = endsAtCut(in.lit, p) || (whole(in.lit, p) && Live(in.next, p + in.lit.size()));
              break;
            case Op::kPart:
              ok = openAt(in, p) || anyEnd(in, p);
              break;
            case Op::kSplit:
              ok = Live(in.next, p) || Live(in.alt, p);
              break;
            case Op::kMatch:
              ok = p == n_;
              break;
            case Op::kFail:
              break;
          }
        }
        if (ok) live_[static_cast<size_t>(pc)].push_back(static_cast<uint32_t>(p));
      }
    }
  }

  // Whether a part started at s has an end where its next step is live.
  bool anyEnd(const Inst& in, size_t s) const {
    const auto [lo, hi] = endRange(in, s);
    if (lo > hi) return false;
    const std::vector<uint32_t>& at = live_[static_cast<size_t>(in.next)];  // descending
    for (auto it = std::lower_bound(at.begin(), at.end(), static_cast<uint32_t>(hi), std::greater<>());
         it != at.end() && *it >= lo; ++it) {
      if (endOk(in, *it)) return true;
    }
    return false;
  }

  const std::vector<Inst>& prog_;
  std::string_view text_;
  bool cut_;
  size_t n_;
  std::vector<size_t> seen_;                 // by step: the byte + 1 it was last reached at
  std::vector<std::vector<uint32_t>> live_;  // by step: the bytes it is live at, descending
  std::vector<std::vector<int>> reached_;    // by byte: the steps reached there
  std::vector<std::vector<int>> seeds_;      // by byte: the steps a step before goes on to
};

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The servers quote what they found ('%s') after a blank or a sign and
// close before one; a quote between two letters is an apostrophe of their
// own words ("Can't find record in 'tok'", "the event's master log").
bool valueQuote(std::string_view text, size_t i) {
  if (text[i] != '\'' && text[i] != '"') return false;
  return i == 0 || i + 1 == text.size() || !asciiLetter(text[i - 1]) || !asciiLetter(text[i + 1]);
}

bool anyQuote(std::string_view text, size_t i) { return text[i] == '\'' || text[i] == '"'; }

// Where a value's quoted part lies: from its first quote to its last
// (each as isQuote tells), to the end when the server may have cut it or
// it has one quote: a quoted value may itself hold quotes, unescaped, so
// any later quote may be its end. begin == end when it has none.
template <typename IsQuote>
std::pair<size_t, size_t> quotedPart(std::string_view v, bool cut, IsQuote isQuote) {
  size_t first = std::string_view::npos, last = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (!isQuote(v, i)) continue;
    if (first == std::string_view::npos) first = i;
    last = i;
  }
  if (first == std::string_view::npos) return {v.size(), v.size()};
  return {first, cut || last == first ? v.size() : last + 1};
}

// The value with its quoted part replaced by the placeholder.
template <typename IsQuote>
std::string hideQuoted(std::string_view v, bool cut, IsQuote isQuote) {
  const auto [begin, end] = quotedPart(v, cut, isQuote);
  if (begin == end) return std::string(v);
  std::string out(v.substr(0, begin));
  out.append(core::sqltext::kSecretPlaceholder);
  out.append(v.substr(end));
  return out;
}

// The text as every reading allows: a byte any reading hides (a value, the
// quoted part of a text of unknown form) is hidden. A statement that every
// reading placing one places at the same bytes, and that no reading hides
// a byte of, keeps what HideLiterals keeps (a reading that reads those
// bytes otherwise takes them for names); otherwise every statement's bytes
// are hidden. At a cut, a statement ends the message whether a reading
// ends it at the cut or just before the message's closing words.
std::string shown(std::string_view text, const Reader& reader, bool cut) {
  const size_t n = text.size();
  std::vector<bool> hidden(n, false);
  auto hide = [&](size_t from, size_t to) {
    for (size_t i = from; i < to && i < n; ++i) hidden[i] = true;
  };
  size_t stmtBegin = std::string_view::npos, stmtFirst = n, stmtEnd = 0, stmtContentEnd = n;
  bool oneStatement = true;
  reader.EachPart([&](const Inst& in, size_t s, const std::vector<size_t>& ends, bool open) {
    const size_t last = open ? n : (ends.empty() ? s : ends.back());
    switch (in.kind) {
      case Kind::kName:
        break;
      case Kind::kValue:
        hide(s, last);
        break;
      case Kind::kText: {
        // The widest reading hides most: its first quote to its last.
        const auto [begin, end] = quotedPart(text.substr(s, last - s), open, valueQuote);
        hide(s + begin, s + end);
        break;
      }
      case Kind::kStatement:
        if (stmtBegin != std::string_view::npos && stmtBegin != s) oneStatement = false;
        stmtBegin = s;
        stmtFirst = std::min(stmtFirst, s);
        stmtEnd = std::max(stmtEnd, last);
        if (!ends.empty()) stmtContentEnd = std::min(stmtContentEnd, ends.front());
        if (!cut && (ends.size() != 1 || open)) oneStatement = false;
        break;
    }
  });
  const bool hasStatement = stmtBegin != std::string_view::npos;
  if (hasStatement) {
    for (size_t i = stmtFirst; i < stmtEnd && oneStatement; ++i) oneStatement = !hidden[i];
    if (!oneStatement) hide(stmtFirst, stmtEnd);
  }
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    if (hasStatement && oneStatement && i == stmtBegin) {
      out.append(core::sqltext::HideLiterals(text.substr(i, stmtContentEnd - i)));
      // At a cut, what follows the shortest reading's statement is the
      // message's own closing words.
      i = stmtContentEnd;
      continue;
    }
    if (hidden[i]) {
      out.append(core::sqltext::kSecretPlaceholder);
      while (i < n && hidden[i]) ++i;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::optional<int> number(std::string_view s) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The numbers a row event's conditions give, each once.
std::vector<int> rowCodes(std::string_view text) {
  std::vector<int> out;
  for (size_t at = text.find(kRowConditionCode); at != std::string_view::npos;
       at = text.find(kRowConditionCode, at + 1)) {
    size_t from = at + kRowConditionCode.size(), to = from;
    while (to < text.size() && text[to] >= '0' && text[to] <= '9') ++to;
    const std::optional<int> code = number(text.substr(from, to - from));
    if (code && std::find(out.begin(), out.end(), *code) == out.end()) out.push_back(*code);
  }
  return out;
}

void hideURLPasswords(std::string& out) {
  const std::vector<core::sqltext::TextSpan> urls = core::sqltext::URLPasswords(out);
  for (auto it = urls.rbegin(); it != urls.rend(); ++it) {
    out.replace(it->Begin, it->End - it->Begin, core::sqltext::kURLSecretPlaceholder);
  }
}

std::optional<std::string> read(std::string_view text, std::optional<int> errorNumber, Mode how) {
  const bool cut = text.size() >= kReplicaErrorBytes;
  const Builder b(errorNumber, rowCodes(text), how, cut);
  Reader reader(b.Program(), text, cut);
  if (!reader.Reads(b.Start())) return std::nullopt;
  return shown(text, reader, cut);
}

}  // namespace


std::string ShownReplicaError(std::string_view text, std::optional<int> errorNumber) {
  if (errorNumber && *errorNumber == 0) errorNumber.reset();
  std::optional<std::string> out;
  if (!text.empty() && text.size() <= kMaxReadBytes) {
    for (Mode how : {Mode::kWrapped, Mode::kBare, Mode::kUnknownMessages}) {
      if (!out) out = read(text, errorNumber, how);
    }
  }
  if (!out) out = hideQuoted(text, text.size() >= kReplicaErrorBytes, valueQuote);
  hideURLPasswords(*out);
  return std::move(*out);
}

std::string ShownReplicaValue(std::string_view column, std::string_view value, std::string_view errorNumber) {
  if (column.ends_with("_Error")) return ShownReplicaError(value, number(errorNumber));
  const bool cut = value.size() >= kReplicaErrorBytes;
  if (!cut && !core::sqltext::MayCarrySecrets(value)) return std::string(value);
  std::string out = hideQuoted(value, cut, anyQuote);
  hideURLPasswords(out);
  return out;
}

}  // namespace bw::bw_mysql_metrics::status::detectors
