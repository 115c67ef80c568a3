/*
 * Checks region names and endpoint URLs, and builds the endpoint of a service. An override URL
 * from the environment wins; otherwise the host is put together from the service prefix, the
 * region and the partition's domain. ParseEndpointURL splits a URL into host and path and then
 * rebuilds the url field from those parts.
 */
#include "awsapi/endpoint.h"

#include "text/quote.h"

namespace bw::awsapi {

Status ValidRegion(std::string_view region) {
  // ok only ever goes from true to false, so the loop can run to the end after a failure. The
  // rules are those of a DNS label: at most 63 characters and no hyphen at either end.
  bool ok = !region.empty() && region.size() <= 63 && region.front() != '-' && region.back() != '-';
  for (char c : region) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  }
  if (!ok) return Fail("InvalidRegion: region " + text::Quote(region) + " is not a valid region name");
  return Ok();
}

Result<Endpoint> ParseEndpointURL(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return Fail("invalid endpoint URL " + text::Quote(url) + ": " + std::string(why));
  };
  std::string_view rest = url;
  std::string scheme;
  if (rest.substr(0, 7) == "http://") {
    scheme = "http";
    rest.remove_prefix(7);
  } else if (rest.substr(0, 8) == "https://") {
    scheme = "https";
    rest.remove_prefix(8);
  } else {
    return bad("scheme must be http or https");
  }
  size_t slash = rest.find('/');
  // With no slash, substr(0, npos) makes the whole rest the authority, and the path becomes "/".
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (authority.empty()) return bad("missing host");
  // '@' is not in the allowed set, so user information such as "u:p@h" is refused here.
  for (char c : authority) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return bad("unexpected character in host");
  }
  // For a bracketed IPv6 host, only nothing, or ':' followed by at least one more character, may
  // come after ']'.
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return bad("unexpected text after host");
    if (!after.empty() && after.size() == 1) return bad("empty port");
  } else {
    // For other hosts the first ':' starts the port, which must be 1 to 5 digits. A port with no
    // host, as in ":80", fails.
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      std::string_view port = authority.substr(colon + 1);
      if (port.empty() || port.size() > 5) return bad("invalid port");
      for (char c : port) {
        if (c < '0' || c > '9') return bad("invalid port");
      }
      if (colon == 0) return bad("missing host");
    }
  }
  for (char c : path) {
    // '?', '#', spaces, control characters and bytes from 0x7f up all fail. The cast to unsigned
    // char makes non-ASCII bytes compare as large instead of negative.
    if (c == '?' || c == '#' || static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) {
      return bad("unexpected character in path");
    }
  }
  Endpoint e;
  e.host = std::string(authority);
  e.path = std::string(path);
  e.url = scheme + "://" + e.host + e.path;
  return e;
}

Result<Endpoint> ResolveEndpoint(const Service& service, std::string_view region, const Getenv& env) {
  // An override returns before the region check, so an empty region is accepted when an override
  // is set.
  if (auto v = env("AWS_ENDPOINT_URL_" + std::string(service.env_id))) return ParseEndpointURL(*v);
  if (auto v = env("AWS_ENDPOINT_URL")) return ParseEndpointURL(*v);
  if (auto st = ValidRegion(region); !st) return Fail(st.error());
  // For example, kRDS in "cn-north-1" gives the host rds.cn-north-1.amazonaws.com.cn.
  std::string domain = region.substr(0, 3) == "cn-" ? "amazonaws.com.cn" : "amazonaws.com";
  Endpoint e;
  e.host = std::string(service.endpoint_prefix) + "." + std::string(region) + "." + domain;
  e.path = "/";
  e.url = "https://" + e.host + "/";
  return e;
}

}  // namespace bw::awsapi
