#pragma once
// Which RDS instance or Aurora cluster, in which region, the monitored
// server is.
//
// GetRDSHostInfo reads the credentials map's "host": a name in the RDS
// endpoint domain (directly or through its chain of CNAMEs) gives the
// instance, or for a cluster endpoint the cluster, and the region; any other
// name falls back to the map's "awsRDSInstanceId" and "awsRegion".
//
// Threading: every function may be called from any thread; they share only
// the CNAME lookup hook (SetCNAMELookup is for start-up and tests).

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "errors/errors.h"

namespace bw::aws::host {

// The public DNS domain of RDS and Aurora endpoints.
inline constexpr std::string_view kRDSDomain = "rds.amazonaws.com";
inline constexpr std::string_view kRDSNamespace = "AWS/RDS";

struct AWSHostInfo {
  std::string Region;
  std::string Instance;  // the cluster identifier for a cluster endpoint
  std::string CwNamespace;
  bool Cluster = false;
  bool operator==(const AWSHostInfo&) const = default;
  auto operator<=>(const AWSHostInfo&) const = default;
};

using Credentials = std::map<std::string, std::string>;

// Exactly one of the record and the error; the error is Temporary() when
// the CNAME walk ended on a lookup failure that may pass.
Result<AWSHostInfo> GetRDSHostInfo(const Credentials& creds);

// A failed CNAME lookup. resolver: the platform resolver said so (else the
// hook failed some other way); temporary: it may work later.
struct LookupError {
  std::string text;
  bool resolver = true;
  bool temporary = false;
};
// Host name in, canonical name out.
using CNAMELookup = std::function<tl::expected<std::string, LookupError>(const std::string& host)>;

// The platform resolver's answer (getaddrinfo with AI_CANONNAME); an unknown
// name fails with "no such host", a malformed one with "invalid domain name".
tl::expected<std::string, LookupError> SystemCNAME(const std::string& host);

// Replaces the lookup (empty: SystemCNAME); returns the previous one.
CNAMELookup SetCNAMELookup(CNAMELookup lookup);

}  // namespace bw::aws::host
