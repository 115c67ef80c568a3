#pragma once
// URLs and "host:port" texts as the network set-up reads them: proxy URLs
// from options and environment variables, and addresses handed to dialers.
//
// The rules are deliberately strict and match what users of such settings
// expect from other network tools: a text such as "proxy.example:3128" reads
// as the scheme "proxy.example" with an opaque part, "10.0.0.1:1080" fails
// ("first path segment in URL cannot contain colon"), and ports must be
// digits. Error texts never contain a password: a URL, or a piece of one,
// quoted in an error has its password masked the way RedactedURL does.
//
// Pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace bw::netbase {

// The user information of a URL, percent-decoded.
struct Userinfo {
  std::string username;
  std::string password;
  bool has_password = false;  // "u:@h" has an empty password, "u@h" none
};

struct URL {
  std::string scheme;  // lower case; "" when the text has none
  std::string opaque;  // the rest after "scheme:" when it does not start with '/'
  std::optional<Userinfo> user;
  std::string host;  // "host" or "host:port" as written; IPv6 hosts keep their brackets
  std::string path;  // percent-decoded
  std::string raw_query;
  std::string fragment;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text after the host, "" when there is none.
  std::string Port() const;
};

// Reads an absolute or relative URL. Errors read `parse "<url>": <reason>`
// (the URL with its password masked), e.g.
//   parse "10.0.0.1:1080": first path segment in URL cannot contain colon
//   parse "http://h:x": invalid port ":x" after host
//   parse "::": missing protocol scheme
Result<URL> ParseURL(std::string_view raw);

// The text with the password of its user information replaced by "xxxxx"
// ("socks5://u:xxxxx@h:1080"). Works on any text, parsable or not, so that a
// configuration report never shows a password; texts without a password come
// back unchanged.
std::string RedactedURL(std::string_view raw);

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // text, possibly empty ("h:" gives "")
};

// Splits "host:port", "[v6]:port" at the port colon. Errors read
// "address <text>: missing port in address" (also "too many colons in
// address", "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address").
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", with brackets around hosts that contain ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace bw::netbase
