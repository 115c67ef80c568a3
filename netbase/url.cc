#include "netbase/url.h"

#include <functional>

#include "text/quote.h"
#include "text/strings.h"

namespace bw::netbase {
namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The bytes RedactedURL masks: from after the first ':' of the user
// information to the last '@' of the text. A null view when there is no
// password.
std::string_view passwordOf(std::string_view raw) {
  // The user information runs from after "//" (or from the start for
  // "user:pw@host" texts) to the last '@'. A password holding '/', '?' or
  // '#' unescaped would end a strict authority early, so the last '@' of the
  // whole text is taken: over-masking an odd path beats showing a password.
  std::size_t start = 0;
  if (auto sep = raw.find("//"); sep != std::string_view::npos) start = sep + 2;
  auto at = raw.rfind('@');
  if (at == std::string_view::npos || at < start) return {};
  auto colon = raw.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return {};
  return raw.substr(start + colon + 1, at - (start + colon + 1));
}

// piece, a view into the text whose password is secret, with the bytes it
// shares with the password replaced by "xxxxx". Pieces of a malformed URL
// quoted in errors go through here: when a password ends the authority early
// its bytes land in the host or port.
std::string masked(std::string_view piece, std::string_view secret) {
  if (secret.data() == nullptr) return std::string(piece);
  std::less<const char*> lt;
  const char *p0 = piece.data(), *p1 = p0 + piece.size();
  const char *s0 = secret.data(), *s1 = s0 + secret.size();
  const char* b = lt(p0, s0) ? s0 : p0;
  const char* e = lt(s1, p1) ? s1 : p1;
  // An empty password is masked too ("u:@h" reads "u:xxxxx@h").
  bool hit = secret.empty() ? !lt(s0, p0) && lt(s0, p1) : lt(b, e);
  if (!hit) return std::string(piece);
  return std::string(p0, b) + "xxxxx" + std::string(e, p1);
}

enum class Part { kHost, kUserinfo, kPath };

// Characters that may stand unescaped in a host name; anything else in the
// ASCII range is refused rather than guessed at.
bool hostCharAllowed(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

Result<std::string> unescape(std::string_view s, Part part, std::string_view secret) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Fail("invalid URL escape " + text::Quote(masked(s.substr(i, 3), secret)));
      }
      // An escaped control byte in a host name is never meant; "%25" (the
      // percent sign of an IPv6 zone) is the one exception.
      if (part == Part::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail("invalid URL escape " + text::Quote(masked(s.substr(i, 3), secret)));
      }
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 3;
      continue;
    }
    if (part == Part::kHost && static_cast<unsigned char>(c) < 0x80 && !hostCharAllowed(c)) {
      return Fail("invalid character " + text::Quote(masked(s.substr(i, 1), secret)) + " in host name");
    }
    out += c;
    ++i;
  }
  return out;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host, std::string_view secret) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    auto colon_port = host.substr(close + 1);
    if (!validOptionalPort(colon_port)) {
      return Fail("invalid port " + text::Quote(masked(colon_port, secret)) + " after host");
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto colon_port = host.substr(colon);
    if (!validOptionalPort(colon_port)) {
      return Fail("invalid port " + text::Quote(masked(colon_port, secret)) + " after host");
    }
  }
  return unescape(host, Part::kHost, secret);
}

Status parseAuthority(std::string_view authority, URL& url, std::string_view secret) {
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), secret);
  if (!host) return Fail(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return Ok();

  auto info = authority.substr(0, at);
  if (!validUserinfo(info)) return Fail("invalid userinfo");
  Userinfo user;
  auto colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Part::kUserinfo, secret);
  if (!name) return Fail(name.error());
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(info.substr(colon + 1), Part::kUserinfo, secret);
    if (!password) return Fail(password.error());
    user.password = std::move(*password);
    user.has_password = true;
  }
  url.user = std::move(user);
  return Ok();
}

// raw and secret (the password, see passwordOf) are views into one text.
Result<URL> parse(std::string_view raw, std::string_view secret) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
  }
  URL url;
  std::string_view rest = raw;
  // The scheme: a letter, then letters, digits, '+', '-' or '.', up to ':'.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      url.scheme = text::ToLowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // "host:port" without a scheme would otherwise read as a path; refusing
    // it keeps a forgotten scheme from passing silently.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  if (rest.substr(0, 2) == "//" && (!url.scheme.empty() || rest.substr(0, 3) != "///")) {
    auto authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, url, secret); !st) return Fail(st.error());
  }
  auto path = unescape(rest, Part::kPath, secret);
  if (!path) return Fail(path.error());
  url.path = std::move(*path);
  return url;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (h[0] == '[' && h.find(']') > colon) return "";
  if (!validOptionalPort(h.substr(colon))) return "";
  return std::string(h.substr(colon + 1));
}

Result<URL> ParseURL(std::string_view raw) {
  std::string_view without_fragment = raw;
  std::string fragment;
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    without_fragment = raw.substr(0, hash);
    fragment = std::string(raw.substr(hash + 1));
  }
  // The password is found in the whole text: one holding '#' straddles the
  // fragment.
  std::string_view secret = passwordOf(raw);
  auto url = parse(without_fragment, secret);
  if (!url) return Fail("parse " + text::Quote(masked(without_fragment, secret)) + ": " + url.error().Text());
  url->fragment = std::move(fragment);
  return url;
}

std::string RedactedURL(std::string_view raw) { return masked(raw, passwordOf(raw)); }

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](const char* why) { return Fail("address " + std::string(hostport) + ": " + why); };
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::size_t j = 0, k = 0;
  HostPort out;
  if (hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(hostport.substr(colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace bw::netbase
