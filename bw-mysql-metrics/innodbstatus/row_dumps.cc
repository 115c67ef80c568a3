#include "bw-mysql-metrics/innodbstatus/row_dumps.h"

#include <algorithm>

#include "core/sqltext/secrets.h"

namespace bw::bw_mysql_metrics::innodbstatus {

namespace {

constexpr std::string_view kHex = "; hex ";
constexpr std::string_view kAsc = "; asc ";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the text before at ends with "len " and a number: "; hex " is
// InnoDB's only when it follows the field's length.
bool afterLength(std::string_view text, size_t at) {
  size_t i = at;
  while (i > 0 && isDigit(text[i - 1])) --i;
  return i < at && text.substr(0, i).ends_with("len ");
}

}  // namespace

std::string HideRowDumps(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find(kHex); at != std::string_view::npos; at = text.find(kHex, at + 1)) {
    if (at < copied || !afterLength(text, at)) continue;
    const size_t hex = at + kHex.size();
    size_t end = hex;
    while (end < text.size() && isHexDigit(text[end])) ++end;
    // The ascii part holds one byte per two hex digits, any printable byte
    // (';' and quotes too) and never a line break; its end is known only by
    // that count.
    const size_t bytes = (end - hex) / 2;
    const size_t asc = end + kAsc.size();
    const bool whole = (end - hex) % 2 == 0 && text.substr(end).starts_with(kAsc) && asc + bytes < text.size() &&
                       text[asc + bytes] == ';' && text.substr(asc, bytes).find('\n') == std::string_view::npos;
    out.append(text, copied, hex - copied);
    out += core::sqltext::kSecretPlaceholder;
    if (whole) {
      out += kAsc;
      out += core::sqltext::kSecretPlaceholder;
      copied = asc + bytes;
    } else {
      copied = std::min(text.find('\n', hex), text.size());
    }
  }
  out.append(text, copied);
  return out;
}

std::string HideSectionText(std::string_view text, bool mayCarrySecrets) {
  std::string out = HideRowDumps(text);
  return mayCarrySecrets ? core::sqltext::HideQuotedLiterals(out) : out;
}

std::string HideSectionText(std::string_view text) {
  return HideSectionText(text, core::sqltext::MayCarrySecrets(text));
}

}  // namespace bw::bw_mysql_metrics::innodbstatus
