/*
 * Reads typed members of a query-protocol XML element. Each typed reader goes through Text, which
 * takes the direct child of that name and returns its text. A missing child and an unparsable
 * value both read as nullopt, so callers cannot tell the two apart.
 */
#include "awsapi/xml_fields.h"

#include <charconv>
#include <ctime>

#include "awsapi/reply.h"

namespace bw::awsapi::xml {

bool LocalNameIs(const char* qualified, std::string_view name) {
  std::string_view q(qualified);
  // Only the part after the first colon is compared, so "ns:Name" and "Name" both match "Name".
  if (auto colon = q.find(':'); colon != std::string_view::npos) q.remove_prefix(colon + 1);
  return q == name;
}

std::optional<std::string> Text(const pugi::xml_node& node, std::string_view name) {
  pugi::xml_node c = XMLChild(node, name);
  if (!c) return std::nullopt;
  // A present but empty element gives "", not nullopt.
  return std::string(c.child_value());
}

std::optional<std::int64_t> Int(const pugi::xml_node& node, std::string_view name) {
  auto t = Text(node, name);
  if (!t) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
  // The whole text must parse: "12abc" stops after "12" and reads as none; an out-of-range value
  // also reads as none.
  if (ec != std::errc() || p != t->data() + t->size()) return std::nullopt;
  return v;
}

std::optional<double> Double(const pugi::xml_node& node, std::string_view name) {
  auto t = Text(node, name);
  if (!t) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
  if (ec != std::errc() || p != t->data() + t->size()) return std::nullopt;
  return v;
}

std::optional<bool> Bool(const pugi::xml_node& node, std::string_view name) {
  auto t = Text(node, name);
  // Only lower-case "true" and "false" are accepted, so "True" and "1" read as none.
  if (!t || (*t != "true" && *t != "false")) return std::nullopt;
  return *t == "true";
}

std::optional<clock::TimePoint> Time(const pugi::xml_node& node, std::string_view name) {
  auto t = Text(node, name);
  if (!t) return std::nullopt;
  auto tp = ParseISO8601(*t);
  if (!tp) return std::nullopt;
  return *tp;
}

std::string FormatTime(clock::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r yields UTC to match the trailing Z; the 20-character result fits buf with its
  // terminator.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

ResultNode OperationResult(const pugi::xml_document& doc, std::string_view operation) {
  std::string op(operation);
  pugi::xml_node n = XMLChild(XMLChild(doc, op + "Response"), op + "Result");
  // ok is false when either the Response or the Result element is missing.
  return {n, bool(n)};
}

}  // namespace bw::awsapi::xml
