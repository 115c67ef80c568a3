/*
 * Formats doubles from their shortest round-trip digits. Both shortest and the inline parse in
 * AppendFloatPlain take std::to_chars' shortest scientific text and split it into bare digits and
 * a decimal-point position. fmtF and fmtE then lay those digits out in plain or exponent form.
 * FormatFloat and FormatFloatJSON only choose the layout and the exponent width.
 */
#include "text/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace bw::text {
namespace {

struct Digits {
  std::string d;  // significant digits, no leading zeros ("0" for zero)
  int dp = 0;     // position of the decimal point relative to d's start
  bool neg = false;
};

Digits shortest(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Digits out;
  if (!s.empty() && s[0] == '-') {
    out.neg = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  for (size_t i = 0; i < e; i++) {
    if (s[i] != '.') out.d.push_back(s[i]);
  }
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  // dp counts the digits before the point: "1.5e-07" gives d = "15" and dp = -6. Zero prints as
  // "0e+00" and is given dp = 1.
  out.dp = exp + 1;
  if (out.d == "0") out.dp = 1;
  return out;
}

std::string fmtF(const Digits& g) {
  std::string out;
  if (g.neg) out.push_back('-');
  const int nd = static_cast<int>(g.d.size());
  if (g.dp > 0) {
    for (int i = 0; i < g.dp; i++) out.push_back(i < nd ? g.d[i] : '0');
  } else {
    out.push_back('0');
  }
  // This counts the digits after the point, including zeros between the point and d. For d = "15"
  // and dp = -6 that is 8, giving "0.00000015"; j is negative for the leading zeros.
  int prec = nd - g.dp;
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; i++) {
      int j = g.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? g.d[j] : '0');
    }
  }
  return out;
}

std::string fmtE(const Digits& g, int min_exp_digits) {
  std::string out;
  if (g.neg) out.push_back('-');
  out.push_back(g.d[0]);
  if (g.d.size() > 1) {
    out.push_back('.');
    out.append(g.d, 1);
  }
  int exp = g.d == "0" ? 0 : g.dp - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  std::string e = std::to_string(exp);
  while (static_cast<int>(e.size()) < min_exp_digits) e.insert(e.begin(), '0');
  out += e;
  return out;
}

}  // namespace

void AppendFloatPlain(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += FormatFloat(v, 'f');
    return;
  }
  // to_chars' shortest scientific form, "-d.ddde-XX", laid out again: its
  // fixed form would print a large whole number's exact digits, which are
  // not the shortest that read back as v.
  char buf[32];
  const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') out.push_back(*p++);
  char digits[20];
  int nd = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  ++p;
  const bool neg_exp = *p == '-';
  int exp = 0;
  std::from_chars(p + 1, end, exp);
  const int dp = (neg_exp ? -exp : exp) + 1;  // digits before the point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out.append(digits, static_cast<size_t>(nd));
  } else if (dp >= nd) {
    out.append(digits, static_cast<size_t>(nd));
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(digits + dp, static_cast<size_t>(nd - dp));
  }
}

std::string FormatFloat(double v, char fmt) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  Digits g = shortest(v);
  switch (fmt) {
    case 'f':
      return fmtF(g);
    case 'e':
      return fmtE(g, 2);
    default: {
      int exp = g.dp - 1;
      if (g.d == "0") exp = 0;
      // Any fmt other than 'f' and 'e' takes this 'g' choice. 123456 has exponent 5 and stays
      // plain; 1e6 has exponent 6 and becomes "1e+06".
      if (exp < -4 || exp >= 6) return fmtE(g, 2);
      return fmtF(g);
    }
  }
}

std::string FormatFloatJSON(double v) {
  double a = std::fabs(v);
  Digits g = shortest(v);
  // Zero is exempt from the range test and prints "0". The exponent here has no zero padding, so
  // 1.5e-7 gives "1.5e-7".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) return fmtE(g, 1);
  return fmtF(g);
}

}  // namespace bw::text
