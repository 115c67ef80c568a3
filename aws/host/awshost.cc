/*
 * Works out which RDS instance or Aurora cluster, in which region, a credentials map points at.
 * hostInDomain first strips the RDS domain suffix from the host itself; failing that, it follows
 * CNAMEs for up to 16 hops through a replaceable lookup hook that defaults to SystemCNAME
 * (getaddrinfo). GetRDSHostInfo splits the prefix it finds into instance, cluster label and
 * region. Otherwise it falls back to awsRDSInstanceId, checked by validInstanceIdentifier. The
 * hook is the only shared state; it sits behind a mutex and is copied out, so DNS queries run
 * without the lock held.
 */
#include "aws/host/awshost.h"

#include <netdb.h>
#include <sys/socket.h>

#include <mutex>
#include <vector>

#include "aws/host/awshost_internal.h"
#include "log/log.h"
#include "text/quote.h"

namespace bw::aws::host {
namespace {

// A chain longer than this is a loop the resolver did not catch.
constexpr int kMaxCNAMEHops = 16;

std::mutex g_lookup_mu;
// A function-local static is built on first use, so the hook exists before any caller locks the
// mutex.
CNAMELookup& lookupHook() {  // guarded by g_lookup_mu
  static CNAMELookup hook;
  return hook;
}

// The copy taken under the lock is what a walk uses, so a SetCNAMELookup during a walk does not
// change it. An empty hook means SystemCNAME.
CNAMELookup currentLookup() {
  std::lock_guard lock(g_lookup_mu);
  return lookupHook() ? lookupHook() : CNAMELookup(SystemCNAME);
}

// The prefix of name before ".<domain>", or none.
std::optional<std::string> prefixIn(std::string_view domain, std::string_view name) {
  // Only one trailing dot is dropped, and the match is case-sensitive.
  // "db1.x.eu-west-1.rds.amazonaws.com." gives "db1.x.eu-west-1". The bare domain does not match
  // because the suffix includes the leading dot.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const std::string suffix = "." + std::string(domain);
  if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
  return std::string(name.substr(0, name.size() - suffix.size()));
}

bool quiet(const LookupError& e) {
  // Errors that did not come from the resolver are always logged, whatever their text.
  if (!e.resolver) return false;
  // Unknown and malformed names, and dnsquery errors that will not pass, end the walk without a
  // warning; temporary dnsquery errors are still logged.
  if (e.text == "no such host" || e.text == "invalid domain name") return true;
  return e.text.find("dnsquery:") != std::string::npos && !e.temporary;
}

std::string q(std::string_view s) { return text::Quote(s); }

// Always returns at least one element: "" gives {""} and "a..b" gives {"a", "", "b"}. On the last
// label, dot - start with dot == npos still asks substr for the rest.
std::vector<std::string> splitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

tl::expected<std::string, LookupError> SystemCNAME(const std::string& host) {
  // Empty names and names over 254 characters are refused before the resolver is asked, with the
  // same error as a malformed name, so hostInDomain does not log them.
  if (host.empty() || host.size() > 254) return tl::unexpected(LookupError{"invalid domain name", true, false});
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_CANONNAME makes the resolver fill ai_canonname in the first result, which is the only one
  // read.
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    switch (rc) {
      case EAI_NONAME:
#ifdef EAI_NODATA
      // EAI_NODATA is not defined on every platform, hence the guard.
      case EAI_NODATA:
#endif
        return tl::unexpected(LookupError{"no such host", true, false});
      // Only EAI_AGAIN is marked temporary; every other resolver failure is final.
      case EAI_AGAIN:
        return tl::unexpected(LookupError{::gai_strerror(rc), true, true});
      default:
        return tl::unexpected(LookupError{::gai_strerror(rc), true, false});
    }
  }
  // With no canonical name the host itself comes back, which hostInDomain takes as the end of the
  // chain.
  std::string canon = (res != nullptr && res->ai_canonname != nullptr) ? res->ai_canonname : host;
  ::freeaddrinfo(res);
  return canon;
}

CNAMELookup SetCNAMELookup(CNAMELookup lookup) {
  std::lock_guard lock(g_lookup_mu);
  // The old hook is moved out and returned so the caller can restore it by passing it back.
  CNAMELookup old = std::move(lookupHook());
  lookupHook() = std::move(lookup);
  return old;
}

std::string hostInDomain(std::string_view domain, std::string_view host, bool* temporary) {
  // Reset first so that every end other than a failed lookup reports false.
  if (temporary != nullptr) *temporary = false;
  // A name already in the domain costs no lookup.
  if (auto p = prefixIn(domain, host)) return *p;
  const CNAMELookup lookup = currentLookup();
  std::string current(host);
  for (int hop = 0; hop < kMaxCNAMEHops; hop++) {
    auto cname = lookup(current);
    if (!cname) {
      if (!quiet(cname.error())) log::Warnln("error resolving CNAME:", cname.error().text);
      if (temporary != nullptr) *temporary = cname.error().temporary;
      return "";
    }
    // A name that resolves to itself ends the chain with no match, and temporary stays false.
    if (*cname == current) return "";
    if (auto p = prefixIn(domain, *cname)) return *p;
    current = std::move(*cname);
  }
  // Reached after 16 lookups without a match, for example loop1 → loop2 → loop1. temporary stays
  // false.
  log::Warnln("error resolving CNAME:", "too many CNAMEs for " + std::string(host));
  return "";
}

Status validInstanceIdentifier(std::string_view id) {
  // The rules are checked in this order and the first broken one is reported. " " fails on its
  // first letter, not on its characters, and "db-" fails on the trailing hyphen before the
  // character scan.
  if (id.empty()) return Fail("InstanceIdentifier is blank");
  if (id.size() > 63) return Fail("InstanceIdentifier=" + q(id) + " too long, len=" + std::to_string(id.size()) + ">63");
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(id.front())) return Fail("InstanceIdentifier=" + q(id) + " does not start with a letter");
  if (id.back() == '-') return Fail("InstanceIdentifier=" + q(id) + " ends with a hyphen");
  if (id.find("--") != std::string_view::npos) return Fail("InstanceIdentifier=" + q(id) + " contains two consecutive hyphens");
  for (char c : id) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-') {
      return Fail("InstanceIdentifier=" + q(id) + " contains invalid characters");
    }
  }
  return Ok();
}

std::optional<AWSHostInfo> awsHostFromCredentials(const Credentials& creds, const std::string& key,
                                                  std::string_view ns) {
  auto it = creds.find(key);
  // A missing key and an invalid identifier both give nullopt here; GetRDSHostInfo computes the
  // reason again for its message.
  if (it == creds.end() || !validInstanceIdentifier(it->second)) return std::nullopt;
  AWSHostInfo info;
  info.Instance = it->second;
  info.CwNamespace = std::string(ns);
  info.Cluster = false;
  // Without awsRegion the region stays empty.
  if (auto r = creds.find("awsRegion"); r != creds.end()) info.Region = r->second;
  return info;
}

Result<AWSHostInfo> GetRDSHostInfo(const Credentials& creds) {
  // A missing key reads as "", so an empty map reaches the fallback with host "" and id "".
  auto get = [&](const std::string& key) {
    auto it = creds.find(key);
    return it == creds.end() ? std::string() : it->second;
  };
  const std::string host = get("host");
  bool lookupMayPass = false;
  // An empty host fails prefixIn and reaches SystemCNAME, which refuses it without a log line.
  const std::string prefix = hostInDomain(kRDSDomain, host, &lookupMayPass);
  if (!prefix.empty()) {
    std::vector<std::string> labels = splitDots(prefix);
    // The prefix must be <instance>.<id or cluster label>.<region>. For
    // "prod.cluster-ro-abcdefgh.us-east-1", Instance is "prod" and Region is "us-east-1". Cluster
    // is true because "cluster-ro-abcdefgh" begins with "cluster-". A name in the domain with any
    // other count is an error; there is no fallback.
    if (labels.size() != 3) {
      return Fail("unexpected RDS host name " + q(host) + " with prefix " + q(prefix) + " (" +
                  std::to_string(labels.size()) + " parts)");
    }
    AWSHostInfo info;
    info.Region = labels[2];
    info.Instance = labels[0];
    info.CwNamespace = std::string(kRDSNamespace);
    info.Cluster = labels[1].rfind("cluster-", 0) == 0;
    return info;
  }
  // Reached only when neither the host nor its CNAME chain lies in the domain.
  if (auto info = awsHostFromCredentials(creds, "awsRDSInstanceId", kRDSNamespace)) return *info;
  const std::string id = get("awsRDSInstanceId");
  Status why = validInstanceIdentifier(id);
  // A name whose CNAME the resolver could not look up this time may still
  // lead to an endpoint: the failure may pass.
  return Fail(Error("host " + q(host) + " in unrecognized domain and creds[awsRDSInstanceId]=" + q(id) + ": " +
                    (why ? std::string("<nil>") : why.error().Text()))
                  .AsTemporary(lookupMayPass));
}

}  // namespace bw::aws::host
