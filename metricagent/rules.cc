/*
 * Parses query ids and the whitelist that lists them, expands the placeholders of the
 * credentials-file path, builds the comment put before the agent's statements, checks host tags
 * and formats lists for the start-up line. Every function here is pure. ParseSampleTextWhitelist
 * relies on parseQueryID, which tries its bases through parseBase.
 */
#include "metricagent/rules.h"

#include <charconv>
#include <optional>

namespace bw::metricagent {

namespace {

// The whole text must be digits of the given base, with no sign, prefix or blank.
Result<uint64_t> parseBase(std::string_view text, int base) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v, base);
  // from_chars stops at the first character outside the base, so "0x1" in base 16 reads "0" and
  // leaves "x1", which fails here through ptr != end.
  if (text.empty() || ec == std::errc::invalid_argument || ptr != end) {
    return Fail("invalid syntax parsing \"" + std::string(text) + "\"");
  }
  // Syntax is checked first: a run of valid digits that is too long reaches this line and reports
  // out of range instead.
  if (ec == std::errc::result_out_of_range) return Fail("value out of range parsing \"" + std::string(text) + "\"");
  return v;
}

}  // namespace

Result<uint64_t> parseQueryID(std::string_view text) {
  // Exactly 16 characters are always hex, so "00000000000004d2" gives 1234 rather than a decimal
  // value.
  if (text.size() == 16) return parseBase(text, 16);
  // Decimal is tried first: "4d2" fails decimal at "d" and is then read as hex, 1234. A decimal 0
  // also falls through to hex, which gives 0 again.
  if (auto dec = parseBase(text, 10); dec && *dec != 0) return dec;
  return parseBase(text, 16);
}

Whitelist ParseSampleTextWhitelist(std::string_view list) {
  Whitelist w;
  if (list.empty()) return w;
  for (;;) {
    // Only ", " separates items, so "1234,00000000000004d2" is one item that fails in both bases,
    // and no id is kept.
    const size_t sep = list.find(", ");
    const std::string_view item = list.substr(0, sep);
    auto id = parseQueryID(item);
    // The first bad item ends the parse, and the ids gathered before it stay in w.
    if (!id) {
      w.error = id.error();
      return w;
    }
    w.ids.insert(*id);
    if (sep == std::string_view::npos) return w;
    // Skips both characters of the separator.
    list.remove_prefix(sep + 2);
  }
}

std::string ExpandCredentialsFile(std::string_view path, uint64_t hostID, std::string_view hostType) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    // A "%" that is not followed by h or t, including a trailing one, is copied unchanged.
    if (path[i] == '%' && i + 1 < path.size() && (path[i + 1] == 'h' || path[i + 1] == 't')) {
      out += path[i + 1] == 'h' ? std::to_string(hostID) : std::string(hostType);
      ++i;
    } else {
      out += path[i];
    }
  }
  return out;
}

std::string QueryCommentPrefix(char nameValueDelimiter) {
  return std::string("/*bwopts") + nameValueDelimiter + "sampleexplain*/ ";
}

bool ValidHostTag(std::string_view tag) {
  if (tag.empty()) return false;
  for (char c : tag) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '#' ||
                    c == '_' || c == ',' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace bw::metricagent
