/*
 * Guards and parses service reply bodies and offers lookups over the parsed trees. ParseJSONReply
 * and ParseXMLReply first run a cheap scan for nesting depth and refuse anything deeper than
 * kMaxReplyDepth before the body reaches nlohmann::json or pugixml. Parse failures come back as
 * short errors. XMLChild and XMLText compare local names only, and ParseISO8601 turns reply
 * timestamps into clock time points, refusing values the clock cannot hold.
 */
#include "awsapi/reply.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace bw::awsapi {
namespace {

// Deepest nesting of brackets outside strings (JSON) or of start tags (XML,
// roughly: '<' not followed by '/', '?' or '!', minus closing tags).
int jsonDepth(std::string_view s) {
  int depth = 0, max = 0;
  bool in_string = false, escaped = false;
  for (char c : s) {
    // Brackets inside strings are not counted, and a backslash skips the next character, so the
    // escaped quote in "a\"[" does not end the string.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Depth rises on each opener, so [{}] reaches 2.
      max = std::max(max, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return max;
}

int xmlDepth(std::string_view s) {
  int depth = 0, max = 0;
  for (size_t i = 0; i + 1 < s.size(); i++) {
    if (s[i] != '<') continue;
    char n = s[i + 1];
    if (n == '/') {
      --depth;
    } else if (n != '?' && n != '!') {
      // A tag ending in "/>" opens and closes at once, so <a><b/></a> reaches only 1.
      size_t close = s.find('>', i);
      bool self_closing = close != std::string_view::npos && close > 0 && s[close - 1] == '/';
      if (!self_closing) max = std::max(max, ++depth);
    }
  }
  return max;
}

bool localNameIs(const char* qualified, std::string_view name) {
  std::string_view q(qualified);
  size_t colon = q.find(':');
  // Only the part after the first colon is compared, so r:Result and Result both match "Result".
  if (colon != std::string_view::npos) q.remove_prefix(colon + 1);
  return q == name;
}

}  // namespace

Result<nlohmann::json> ParseJSONReply(std::string_view body) {
  if (jsonDepth(body) > kMaxReplyDepth) return Fail("malformed JSON reply: nested too deeply");
  // With exceptions off, a bad body comes back as a discarded value instead of throwing.
  auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) return Fail("malformed JSON reply");
  return j;
}

Result<std::unique_ptr<pugi::xml_document>> ParseXMLReply(std::string_view body) {
  if (xmlDepth(body) > kMaxReplyDepth) return Fail("malformed XML reply: nested too deeply");
  auto doc = std::make_unique<pugi::xml_document>();
  pugi::xml_parse_result r = doc->load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) return Fail(std::string("malformed XML reply: ") + r.description());
  // Callers start from the document element, so a document without one is refused.
  if (!doc->document_element()) return Fail("malformed XML reply: no element");
  return doc;
}

std::string JSONString(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

pugi::xml_node XMLChild(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localNameIs(c.name(), name)) return c;
  }
  return {};
}

std::string XMLText(const pugi::xml_node& node, std::string_view name) {
  pugi::xml_node found = node.find_node([&](const pugi::xml_node& n) {
    return n.type() == pugi::node_element && localNameIs(n.name(), name);
  });
  return found ? std::string(found.child_value()) : std::string();
}

Result<clock::TimePoint> ParseISO8601(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return Fail("invalid time \"" + s + "\"");
  // Fractional seconds are skipped, not kept, so "10.123" counts as 10 seconds.
  if (*rest == '.') {
    ++rest;
    while (*rest >= '0' && *rest <= '9') ++rest;
  }
  long offset = 0;
  if (*rest == 'Z') {
    ++rest;
  } else if ((*rest == '+' || *rest == '-') && std::strlen(rest) == 6 && rest[3] == ':') {
    int sign = *rest == '-' ? -1 : 1;
    int h = (rest[1] - '0') * 10 + (rest[2] - '0');
    int m = (rest[4] - '0') * 10 + (rest[5] - '0');
    offset = sign * (h * 3600 + m * 60);
    rest += 6;
  }
  if (*rest != '\0') return Fail("invalid time \"" + s + "\"");
  // timegm reads tm as UTC, whereas mktime would apply the local zone.
  std::time_t t = timegm(&tm) - offset;
  // The clock counts nanoseconds in 64 bits: a year the reply may name
  // beyond its range (about 1678 to 2262) would overflow the conversion.
  constexpr std::time_t kClockSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
  if (t >= kClockSeconds || t <= -kClockSeconds) return Fail("invalid time \"" + s + "\"");
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace bw::awsapi
