/*
 * Turns one credential map and a server's listening-address text into ordered connection
 * alternatives, prunes them after failures and renders them for logs. EndpointVariations gathers
 * host and port alternatives from the map's host, its loopback equivalents and each parsed
 * binding. prioritized crosses those with user and password alternatives, scores each candidate
 * against the delivered map (plus a binding score scaled by 65536 for environment credentials) and
 * stable-sorts highest first. PruneEndpoints clears later entries that a name-resolution or
 * refused-connection failure rules out.
 */
#include "common/variations.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "common/variations_internal.h"
#include "log/log.h"
#include "sqldb/errors.h"
#include "text/number.h"
#include "xnet/addr.h"

namespace bw::common {

namespace internal {

bool isLocalHostName(std::string_view h) {
  return std::find(localHostNames.begin(), localHostNames.end(), h) != localHostNames.end();
}
bool isLoopbackHostName(std::string_view h) {
  return std::find(loopbackHostNames.begin(), loopbackHostNames.end(), h) != loopbackHostNames.end();
}

std::vector<std::string> hostVariations(std::string_view host) {
  std::vector<std::string> out;
  if (host.empty()) return out;
  if (isLoopbackHostName(host)) {
    out.emplace_back(host);
    for (auto h : loopbackOrder) {
      if (h != host) out.emplace_back(h);
    }
  } else if (isLocalHostName(host)) {
    for (auto h : loopbackOrder) out.emplace_back(h);
  } else {
    out.emplace_back(host);
  }
  return out;
}

std::vector<hostport> parseBindings(std::string_view binding) {
  // The greedy (.*) reaches the last colon followed by digits, so "[::1]:3306" yields host "[::1]"
  // and port "3306"; a piece without such a colon is dropped, and ":3306" yields an empty host.
  static const re2::RE2 pattern(R"((.*):(\d+))");
  std::vector<hostport> out;
  size_t start = 0;
  for (;;) {
    size_t comma = binding.find(',', start);
    std::string_view piece = binding.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string host, port;
    if (re2::RE2::PartialMatch(re2::StringPiece(piece.data(), piece.size()), pattern, &host, &port)) {
      out.push_back({std::move(host), std::move(port)});
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The map's own user and password, when either is set, lead their lists, and extras equal to them
// are skipped; every user is then crossed with every password. With neither own values nor extras
// the product is empty, so that endpoint yields no candidate.
std::vector<Creds> credentialVariations(const Creds& c, const std::vector<std::string>& users,
                                        const std::vector<std::string>& passwords) {
  std::string_view user = Get(c, "user"), pass = Get(c, "pass");
  std::vector<std::string> us, ps;
  bool own = !user.empty() || !pass.empty();
  if (own) {
    us.emplace_back(user);
    ps.emplace_back(pass);
  }
  for (const auto& u : users) {
    if (own && u == user) continue;
    us.push_back(u);
  }
  for (const auto& p : passwords) {
    if (own && p == pass) continue;
    ps.push_back(p);
  }
  std::vector<Creds> out;
  for (const auto& u : us) {
    for (const auto& p : ps) out.push_back(Variation(c, {{"user", u}, {"pass", p}}));
  }
  return out;
}

uint32_t endpointScoreAPI(const Creds& d, const Creds& c) {
  const uint32_t w = isLocalHostName(Get(d, "host")) ? 8 : 256;
  const uint32_t p = Get(c, "port") == Get(d, "port") ? 1 : 0;
  std::string_view ch = Get(c, "host");
  uint32_t score;
  if (ch == Get(d, "host")) {
    score = w + p;
  } else if (ch.find(':') != std::string_view::npos) {
    score = p;
  } else {
    score = p + w / 4 + (ch.find('.') == std::string_view::npos ? w / 2 : 0);
  }
  if (Get(c, "user") == Get(d, "user")) {
    score += Get(c, "pass") == Get(d, "pass") ? 48 : 32;
  } else if (Get(c, "pass").empty()) {
    score += 16;
  }
  return score;
}

bindingMatch hostPortMatchesBinding(std::string_view binding, std::string_view host, std::string_view port) {
  const std::optional<int> parsed = text::ParseNumber<int>(port);
  const bool valid = parsed && *parsed >= 1 && *parsed <= 65535;
  const int port_num = valid ? *parsed : -1;  // never equal to a parsed port
  std::string_view h = isLoopbackHostName(host) ? "127.0.0.1" : host;
  bindingMatch m;
  size_t start = 0;
  for (;;) {
    size_t comma = binding.find(',', start);
    // Each piece runs to the next comma or the end and is then trimmed of surrounding whitespace;
    // empty pieces, such as the one after a trailing comma, are skipped.
    std::string_view piece = binding.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) {
      auto hp = xnet::GetIPandPortStr(piece);
      std::string addr = isLocalHostName(hp.host) ? "127.0.0.1" : hp.host;
      bool hm = addr == h;
      bool pm = static_cast<int>(hp.port) == port_num;
      m.host = m.host || hm;
      m.port = m.port || pm;
      if (hm && pm) {
        m.exact = true;
        break;
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Whatever the pieces held, port and exact matches are reported only for a candidate port from 1
  // to 65535.
  m.port = m.port && valid;
  m.exact = m.exact && valid;
  return m;
}

uint32_t endpointScoreBinding(std::string_view binding, const Creds& c) {
  std::string_view host = Get(c, "host");
  bindingMatch m = hostPortMatchesBinding(binding, host, Get(c, "port"));
  if (!m.host) return m.port ? 1 : 0;
  uint32_t score = m.port ? 1 : 0;
  if (host == "127.0.0.1") {
    score += 16;
  } else if (host == "::1") {
    score += 8;
  } else if (host == "localhost") {
    score += 4;
  } else {
    score += 2;
  }
  if (m.exact) score += 32;
  return score;
}

std::vector<endpoint> prioritized(const Creds& c, std::string_view binding, const std::vector<std::string>& extra_users,
                                  const std::vector<std::string>& extra_passwords) {
  static const std::vector<std::string> none;
  const bool from_file = Get(c, "source") == "file";
  const auto& users = from_file ? none : extra_users;
  const auto& passwords = from_file ? none : extra_passwords;
  const bool use_binding = Get(c, "source") == "environment" && !binding.empty();
  std::vector<endpoint> out;
  for (const auto& ep : EndpointVariations(c, binding)) {
    for (auto& cand : credentialVariations(ep, users, passwords)) {
      uint32_t score = endpointScoreAPI(c, cand);
      // The highest API score is 256 + 1 + 48 = 305, below 65536, so any binding point outranks
      // every API difference.
      if (use_binding) score += endpointScoreBinding(binding, cand) * 65536;
      out.push_back({std::move(cand), score});
    }
  }
  // With no host, port, user or pass to compare against, no sort runs and the collection order
  // stands; stable_sort keeps that order among equal scores.
  if (!Get(c, "host").empty() || !Get(c, "port").empty() || !Get(c, "user").empty() || !Get(c, "pass").empty()) {
    std::stable_sort(out.begin(), out.end(), [](const endpoint& a, const endpoint& b) { return a.score > b.score; });
  }
  return out;
}

}  // namespace internal

// The returned view points into c's stored value, so it stays valid only while c keeps that entry
// unchanged.
std::string_view Get(const Creds& c, std::string_view key) {
  auto it = c.find(std::string(key));
  return it == c.end() ? std::string_view() : std::string_view(it->second);
}

Creds Variation(const Creds& base, const Creds& replacements) {
  Creds out = base;
  for (const auto& [k, v] : replacements) out[k] = v;
  return out;
}

std::vector<Creds> EndpointVariations(const Creds& c, std::string_view binding) {
  std::vector<Creds> out;
  std::set<std::string> used = {""};
  const std::string host(Get(c, "host")), port(Get(c, "port"));
  if (!host.empty() && !port.empty()) {
    out.push_back(c);
    used.insert(host);
  }
  const auto bindings = internal::parseBindings(binding);
  // With a single address even a 4567 binding is used; the skip below applies only when a comma
  // shows several.
  const bool several = binding.find(',') != std::string_view::npos;
  auto addHost = [&](const std::string& h, const internal::hostport& b) {
    // Each new host comes with c's own port first, then the binding's port when that is set and
    // differs.
    if (!used.insert(h).second) return;
    if (!port.empty()) out.push_back(Variation(c, {{"host", h}}));
    if (!b.port.empty() && b.port != port) out.push_back(Variation(c, {{"host", h}, {"port", b.port}}));
  };
  for (const auto& b : bindings) {
    if (b.port == "4567" && several) continue;  // the cluster's replication port, not a client port
    for (const auto& h : internal::hostVariations(host)) addHost(h, b);
    if (!b.port.empty() && b.port != port && !host.empty()) out.push_back(Variation(c, {{"port", b.port}}));
    if (b.host != host) {
      for (const auto& h : internal::hostVariations(b.host)) addHost(h, b);
    }
  }
  return out;
}

std::vector<Creds> PrioritizedEndpointVariations(const Creds& c, std::string_view binding,
                                                 const std::vector<std::string>& extra_users,
                                                 const std::vector<std::string>& extra_passwords) {
  std::vector<Creds> out;
  for (auto& e : internal::prioritized(c, binding, extra_users, extra_passwords)) out.push_back(std::move(e.creds));
  return out;
}

std::vector<Creds> DatabaseVariations(const Creds& c, const std::vector<std::string>& names) {
  std::vector<Creds> out;
  std::set<std::string> used = {std::string(Get(c, "db"))};
  for (const auto& n : names) {
    if (!used.insert(n).second) continue;
    out.push_back(Variation(c, {{"db", n}}));
  }
  return out;
}

void PruneEndpoints(std::vector<std::optional<Creds>>& list, size_t i, const Error& err) {
  // Only entries after i are cleared; i itself and earlier entries stay.
  if (i >= list.size() || !list[i]) return;
  const Creds failed = *list[i];
  const auto kind = sqldb::Classify(err);
  if (kind == sqldb::ErrorKind::kUnknownHost) {
    log::Debugf("DNS error trying to connect to %s", Get(failed, "host"));
    for (size_t j = i + 1; j < list.size(); ++j) {
      if (list[j] && Get(*list[j], "host") == Get(failed, "host")) list[j].reset();
    }
  } else if (kind == sqldb::ErrorKind::kRefused) {
    log::Debugf("Connection refused trying to connect to %s:%s", Get(failed, "host"), Get(failed, "port"));
    for (size_t j = i + 1; j < list.size(); ++j) {
      if (list[j] && Get(*list[j], "host") == Get(failed, "host") && Get(*list[j], "port") == Get(failed, "port")) {
        list[j].reset();
      }
    }
  }
}

Creds MaskPass(const Creds& c) {
  Creds out = c;
  // An absent pass stays absent; the mask tells only whether a password was empty, never its
  // length.
  if (auto it = out.find("pass"); it != out.end()) it->second = it->second.empty() ? "***" : "****";
  return out;
}

std::string LoggingDSN(const Creds& c, bool mask) {
  std::string pass(Get(c, "pass"));
  if (mask) pass = pass.empty() ? "***" : "****";
  return log::Sprintf("%s:%s@%s:%s/%s", Get(c, "user"), pass, Get(c, "host"), Get(c, "port"), Get(c, "db"));
}

std::string MaskedText(const Creds& c) {
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : MaskPass(c)) {
    if (!first) out += ", ";
    first = false;
    out += log::Sprintf("%q:%q", k, v);
  }
  return out + "}";
}

void LogConnSuccess(const Creds& c, size_t variation, std::string_view asked_db, std::string_view suffix) {
  std::string s(suffix);
  // The note that another database worked goes before the caller's suffix; an empty requested name
  // prints as "<empty>".
  if (Get(c, "db") != asked_db) {
    s = " (original db was " + (asked_db.empty() ? std::string("<empty>") : std::string(asked_db)) + ")" + s;
  }
  if (variation == 0) {
    log::Printf("authenticated with creds %s%s", LoggingDSN(c, true), s);
  } else {
    log::Printf("(variation %d) authenticated with creds %s%s", variation, LoggingDSN(c, true), s);
  }
}

void LogConnFailure(std::string_view prefix, std::string_view suffix, const Creds& c, const Error& err) {
  log::Warnf("%s%s with %s: %s%s", prefix, LoggingDSN(c, true), sqldb::ToString(sqldb::Classify(err)), err.Text(),
             suffix);
}

}  // namespace bw::common
