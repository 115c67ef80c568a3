#pragma once
// The steps of GetRDSHostInfo, exposed for tests.

#include <optional>
#include <string>
#include <string_view>

#include "aws/host/awshost.h"
#include "errors/errors.h"

namespace bw::aws::host {

// The host's prefix before ".<domain>" (one trailing '.' ignored), following
// CNAMEs while the name is outside the domain; "" when none lies in it.
// temporary (when given) tells whether the walk ended on a lookup failure
// that may pass (the resolver could not answer this time).
std::string hostInDomain(std::string_view domain, std::string_view host, bool* temporary = nullptr);

// The reason an RDS instance identifier is unusable, or none.
Status validInstanceIdentifier(std::string_view id);

// A record from creds[key] (and creds["awsRegion"]) when the identifier is
// valid.
std::optional<AWSHostInfo> awsHostFromCredentials(const Credentials& creds, const std::string& key,
                                                  std::string_view ns);

}  // namespace bw::aws::host
