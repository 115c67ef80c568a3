/*
 * Builds message text from Arg values in three forms: Sprint joins default forms with a blank only
 * between two neighbours that are both non-texts, Sprintln puts a blank between every pair and
 * ends with a line break, and Sprintf walks a printf-style format. Sprintf parses each placeholder
 * into a Spec, then passes the verb and the next argument to fmtArg, which picks a formatter for
 * the value's kind or writes a "%!verb(type=value)" marker. Each formatter ends in padSpaces,
 * which measures width in code points; numbers go through padNumber first so that sign, prefix and
 * zeros land in order. Star widths, star precisions and verbs all take arguments from one shared
 * index, left to right, and whatever is left over becomes an EXTRA marker.
 */
#include "log/format.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "text/number.h"
#include "text/quote.h"
#include "text/utf8.h"

namespace bw::log {
namespace {

// Widths and precisions beyond this are refused rather than allocated.
constexpr int kMaxWidth = 1000000;

// A width or precision of -1 means none was given; the flag parsing in Sprintf keeps zero false
// whenever minus is set.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;  // none
  int prec = -1;   // none
};

// Counted the way runePrefix cuts: each invalid byte is one code point, so
// widths and precisions agree on text that is not valid UTF-8.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  // Each step advances by one decoded width and counts one, so "é" (two bytes) counts as 1.
  for (std::size_t i = 0; i < s.size(); ++n) i += text::DecodeRune(s.substr(i)).width;
  return n;
}

// The first n code points of s.
std::string_view runePrefix(std::string_view s, std::size_t n) {
  // Stops at the end of s even if n is not used up, so a precision longer than the text keeps all
  // of it.
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    i += text::DecodeRune(s.substr(i)).width;
    --n;
  }
  return s.substr(0, i);
}

void padSpaces(std::string& out, const Spec& spec, std::string_view body) {
  std::size_t n = runeCount(body);
  // Fill applies only when the width exceeds the code-point count: width 5 and "ab" give 3 blanks,
  // before the body or after it with minus; a width of -1 gives none.
  std::size_t fill = spec.width > 0 && static_cast<std::size_t>(spec.width) > n ? spec.width - n : 0;
  if (!spec.minus) out.append(fill, ' ');
  out += body;
  if (spec.minus) out.append(fill, ' ');
}

// sign/prefix, then zeros up to the width when asked, then digits, then padding.
void padNumber(std::string& out, const Spec& spec, std::string_view head, std::string_view digits, bool zeroOk) {
  std::string body(head);
  // Zeros go between the head and the digits: for "%05d" of -42, head "-" plus digits "42" use 3,
  // so 2 zeros are added, giving "-0042".
  if (spec.zero && !spec.minus && zeroOk && spec.width > 0) {
    std::size_t used = head.size() + digits.size();
    if (static_cast<std::size_t>(spec.width) > used) body.append(spec.width - used, '0');
  }
  body += digits;
  padSpaces(out, spec, body);
}

void fmtInteger(std::string& out, const Spec& spec, char verb, bool neg, std::uint64_t mag) {
  int base = 10;
  switch (verb) {
    case 'b': base = 2; break;
    case 'o': base = 8; break;
    case 'x':
    case 'X': base = 16; break;
    default: break;
  }
  // 72 bytes hold the 64 binary digits of the largest magnitude.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, res.ptr);
  if (verb == 'X') {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The precision is a minimum digit count: "%.3d" of 7 gives "007", and "%.0d" of 0 gives no
  // digits at all.
  if (spec.prec >= 0) {
    if (spec.prec == 0 && mag == 0) digits.clear();
    if (digits.size() < static_cast<std::size_t>(spec.prec)) digits.insert(0, spec.prec - digits.size(), '0');
  }
  // A negative sign wins over plus, and plus wins over space.
  std::string head = neg ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  if (spec.sharp) {
    switch (verb) {
      case 'b': head += "0b"; break;
      case 'o':
        // "%#o" adds a leading 0 only when the digits do not already start with one.
        if (digits.empty() || digits[0] != '0') head += "0";
        break;
      case 'x': head += "0x"; break;
      case 'X': head += "0X"; break;
      default: break;
    }
  }
  // An explicit precision turns off zero padding, so zeroOk is false whenever a precision is
  // given.
  padNumber(out, spec, head, digits, spec.prec < 0);
}

void fmtArgInteger(std::string& out, const Spec& spec, char verb, const Arg& a) {
  // The magnitude is taken by unsigned negation, so INT64_MIN becomes 2^63 without signed
  // overflow.
  if (a.Signed() && a.Int() < 0) {
    fmtInteger(out, spec, verb, true, 0 - static_cast<std::uint64_t>(a.Int()));
  } else {
    // setInt mirrors i_ and u_, so a non-negative signed value reads the same through Uint.
    fmtInteger(out, spec, verb, false, a.Uint());
  }
}

void fmtFloat(std::string& out, const Spec& spec, char verb, double v) {
  Spec s = spec;
  if (!std::isfinite(v)) {
    // Not numbers: never zero-padded; infinities always carry their sign.
    s.zero = false;
    // NaN takes the plus or space flag, while infinities always show a sign: "%v" of inf gives
    // "+Inf", and "%05.1f" of -inf gives " -Inf" because zero padding is off.
    std::string body = std::isnan(v) ? (spec.plus ? "+NaN" : spec.space ? " NaN" : "NaN") : v > 0 ? "+Inf" : "-Inf";
    padSpaces(out, s, body);
    return;
  }
  std::string num;
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(verb)));
  // With no precision, %g, %G and %v use the shortest form from text::FormatFloat; otherwise
  // snprintf runs with "%.*" and the lower-case verb, where v maps to g and the default precision
  // is 6.
  if ((lower == 'g' || verb == 'v') && spec.prec < 0) {
    num = text::FormatFloat(v, 'g');
  } else {
    int prec = spec.prec >= 0 ? spec.prec : 6;
    char fmt[8] = {'%', '.', '*', lower == 'v' ? 'g' : lower, '\0'};
    // Two passes: the first measures, the buffer is sized with room for the terminator, the second
    // writes, and the terminator is then dropped.
    int len = std::snprintf(nullptr, 0, fmt, prec, v);
    num.resize(static_cast<std::size_t>(len) + 1);
    std::snprintf(num.data(), num.size(), fmt, prec, v);
    num.resize(static_cast<std::size_t>(len));
  }
  // Upper-case verbs upcase the whole text, so "1e-07" becomes "1E-07".
  if (verb == 'E' || verb == 'G' || verb == 'F') {
    for (char& c : num) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string head;
  std::string_view digits = num;
  // The '-' is split off into the head so that padNumber puts zeros after it: "%08.3f" of -3.14159
  // gives "-003.142".
  if (!digits.empty() && digits[0] == '-') {
    head = "-";
    digits.remove_prefix(1);
  } else if (spec.plus) {
    head = "+";
  } else if (spec.space) {
    head = " ";
  }
  padNumber(out, spec, head, digits, true);
}

void fmtHexBytes(std::string& out, const Spec& spec, char verb, std::string_view s) {
  // Here the precision counts bytes, not code points; the space flag puts a blank between bytes.
  if (spec.prec >= 0 && static_cast<std::size_t>(spec.prec) < s.size()) s = s.substr(0, spec.prec);
  const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string body;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (spec.space && i > 0) body += ' ';
    unsigned char c = static_cast<unsigned char>(s[i]);
    body += digits[c >> 4];
    body += digits[c & 0xF];
  }
  padSpaces(out, spec, body);
}

void fmtText(std::string& out, const Spec& spec, std::string_view s) {
  if (spec.prec >= 0) s = runePrefix(s, static_cast<std::size_t>(spec.prec));
  padSpaces(out, spec, s);
}

std::string defaultText(const Arg& a) {
  std::string s;
  a.AppendTo(s);
  return s;
}

void badVerb(std::string& out, std::string_view verb, const Arg& a) {
  out += "%!";
  out += verb;
  out += '(';
  out += a.TypeName();
  out += '=';
  a.AppendTo(out);
  out += ')';
}

void fmtArg(std::string& out, const Spec& spec, std::string_view verbText, const Arg& a) {
  // A verb longer than one byte becomes '\0', matches no case and reaches badVerb with its full
  // text.
  const char verb = verbText.size() == 1 ? verbText[0] : '\0';
  // Textual covers texts and every kOther value (errors, exceptions, durations, String() types and
  // enums with ToString).
  const bool textual = a.Kind() == ArgKind::kText || a.Kind() == ArgKind::kOther;
  switch (verb) {
    case 'v':
      switch (a.Kind()) {
        case ArgKind::kInt:
        // %v of an integer goes through the integer path as 'd', so widths and flags apply.
        case ArgKind::kUint: return fmtArgInteger(out, spec, 'd', a);
        case ArgKind::kFloat: return fmtFloat(out, spec, 'v', a.Float());
        default: return fmtText(out, spec, defaultText(a));
      }
    case 'T': return fmtText(out, spec, a.TypeName());
    case 's':
      if (textual) return fmtText(out, spec, defaultText(a));
      break;
    case 'q':
      if (textual) {
        std::string s = defaultText(a);
        std::string_view v = s;
        // The precision cuts the raw text before quoting and is then cleared, so escapes in the
        // quoted result are never cut; plus selects ASCII-only quoting.
        if (spec.prec >= 0) v = runePrefix(v, static_cast<std::size_t>(spec.prec));
        Spec unlimited = spec;
        unlimited.prec = -1;
        return fmtText(out, unlimited, spec.plus ? text::QuoteASCII(v) : text::Quote(v));
      }
      break;
    case 'x':
    case 'X':
      // Textual is tested first, so an enum with ToString (kind kOther) dumps the bytes of its
      // text under %x instead of its integer value.
      if (textual) return fmtHexBytes(out, spec, verb, defaultText(a));
      if (a.HasInt()) return fmtArgInteger(out, spec, verb, a);
      break;
    case 'd':
    case 'b':
    case 'o':
      // HasInt is set for every enum, so %d also prints an enum that has ToString as its
      // underlying number.
      if (a.HasInt()) return fmtArgInteger(out, spec, verb, a);
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      if (a.Kind() == ArgKind::kFloat) return fmtFloat(out, spec, verb, a.Float());
      break;
    case 't':
      if (a.Kind() == ArgKind::kBool) return fmtText(out, spec, a.Bool() ? "true" : "false");
      break;
    default: break;
  }
  badVerb(out, verbText, a);
}

// Reads decimal digits at format[i]; false when the number is too large.
bool parseNum(std::string_view format, std::size_t& i, int& n) {
  n = 0;
  bool ok = true;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Accumulation stops once n passes kMaxWidth, so n*10+9 never overflows int, but the digits
    // are still consumed so that parsing resumes after the number.
    if (n > kMaxWidth) {
      ok = false;
    } else {
      n = n * 10 + (format[i] - '0');
    }
    ++i;
  }
  return ok && n <= kMaxWidth;
}

// A width or precision taken from the argument list ("*").
bool intFromArg(std::span<const Arg> args, std::size_t& argi, int& n) {
  if (argi >= args.size()) return false;
  // The argument is consumed even when it is then refused, so "%*d" with "w", 1 still formats 1.
  const Arg& a = args[argi++];
  if (a.Kind() != ArgKind::kInt && a.Kind() != ArgKind::kUint) return false;
  if (a.Signed() ? (a.Int() < -kMaxWidth || a.Int() > kMaxWidth) : a.Uint() > static_cast<std::uint64_t>(kMaxWidth)) {
    return false;
  }
  // Int() is correct for an unsigned value too, because the range check has already bounded it and
  // setInt mirrors it.
  n = static_cast<int>(a.Int());
  return true;
}

}  // namespace

void Arg::AppendTo(std::string& out) const {
  switch (kind_) {
    case ArgKind::kText: out += text_; return;
    case ArgKind::kInt:
    case ArgKind::kUint: {
      // 24 bytes hold 20 digits plus a sign.
      char buf[24];
      auto res = signed_ ? std::to_chars(buf, buf + sizeof buf, i_) : std::to_chars(buf, buf + sizeof buf, u_);
      out.append(buf, res.ptr);
      return;
    }
    case ArgKind::kFloat: out += text::FormatFloat(f_, 'g'); return;
    case ArgKind::kBool: out += b_ ? "true" : "false"; return;
    // render_ was chosen at construction and reads the caller's value through obj_.
    case ArgKind::kOther: render_(obj_, out); return;
  }
}

std::string Sprint(std::span<const Arg> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // IsText is true only for kText, so an Error next to a number gets a blank ("boom 3") but not
    // one next to a text.
    if (i > 0 && !args[i].IsText() && !args[i - 1].IsText()) out += ' ';
    args[i].AppendTo(out);
  }
  return out;
}

std::string Sprintln(std::span<const Arg> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    args[i].AppendTo(out);
  }
  out += '\n';
  return out;
}

std::string Sprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t argi = 0;
  std::size_t i = 0;
  const std::size_t n = format.size();
  while (i < n) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;

    Spec spec;
    // Flags may come in any order; a '0' after '-' stays off because zero is set to !minus.
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = !spec.minus;
      } else {
        break;
      }
    }

    // A negative star width means left-justify by its magnitude: -4 with 7 gives "7   ".
    if (i < n && format[i] == '*') {
      ++i;
      if (!intFromArg(args, argi, spec.width)) {
        out += "%!(BADWIDTH)";
        spec.width = -1;
      } else if (spec.width < 0) {
        spec.minus = true;
        spec.zero = false;
        spec.width = -spec.width;
      }
    } else if (i < n && format[i] >= '0' && format[i] <= '9') {
      if (!parseNum(format, i, spec.width)) {
        out += "%!(BADWIDTH)";
        spec.width = -1;
      }
    }

    if (i < n && format[i] == '.') {
      ++i;
      // A negative star precision counts as no precision.
      if (i < n && format[i] == '*') {
        ++i;
        if (!intFromArg(args, argi, spec.prec)) {
          out += "%!(BADPREC)";
          spec.prec = -1;
        } else if (spec.prec < 0) {
          spec.prec = -1;
        }
      } else if (!parseNum(format, i, spec.prec)) {
        out += "%!(BADPREC)";
        spec.prec = -1;
      }
    }

    // A format that ends after the percent sign, its flags or its width writes NOVERB and stops.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one whole code point, so a multi-byte verb shows up intact in its marker.
    const std::size_t w = text::DecodeRune(format.substr(i)).width;
    std::string_view verb = format.substr(i, w);
    i += w;

    // "%%" consumes no argument, and any flags before it are ignored.
    if (verb == "%") {
      out += '%';
      continue;
    }
    // A missing value is reported and parsing goes on without consuming anything.
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    fmtArg(out, spec, verb, args[argi++]);
  }

  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].TypeName();
      out += '=';
      args[k].AppendTo(out);
    }
    out += ')';
  }
  return out;
}

}  // namespace bw::log
