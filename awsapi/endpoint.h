#pragma once
// The AWS services the agent calls and where their requests go.
//
// The default endpoint is https://<prefix>.<region>.amazonaws.com/
// (amazonaws.com.cn in the cn- regions). The standard overrides apply, most
// specific first: AWS_ENDPOINT_URL_<SERVICE> (e.g. AWS_ENDPOINT_URL_SSM,
// AWS_ENDPOINT_URL_CLOUDWATCH_LOGS), then AWS_ENDPOINT_URL.

#include <string>
#include <string_view>

#include "awsapi/env.h"
#include "errors/errors.h"

namespace bw::awsapi {

enum class Protocol {
  kQuery,    // form POST, XML reply (RDS, STS, CloudWatch)
  kEC2,      // the EC2 flavour of the query protocol
  kJSON11,   // JSON 1.1 with X-Amz-Target (CloudWatch Logs, SSM)
};

struct Service {
  std::string_view endpoint_prefix;  // first label of the default host
  std::string_view signing_name;     // the service of the signing scope
  std::string_view env_id;           // suffix of AWS_ENDPOINT_URL_<...>
  std::string_view api_version;      // "Version" of query calls
  std::string_view target_prefix;    // X-Amz-Target prefix of JSON calls
  Protocol protocol;
};

inline constexpr Service kSSM{"ssm", "ssm", "SSM", "2014-11-06", "AmazonSSM", Protocol::kJSON11};
inline constexpr Service kCloudWatchLogs{"logs", "logs", "CLOUDWATCH_LOGS", "2014-03-28", "Logs_20140328",
                                         Protocol::kJSON11};
inline constexpr Service kCloudWatch{"monitoring", "monitoring", "CLOUDWATCH", "2010-08-01", "", Protocol::kQuery};
inline constexpr Service kRDS{"rds", "rds", "RDS", "2014-10-31", "", Protocol::kQuery};
inline constexpr Service kSTS{"sts", "sts", "STS", "2011-06-15", "", Protocol::kQuery};
inline constexpr Service kEC2{"ec2", "ec2", "EC2", "2016-11-15", "", Protocol::kEC2};

// Where one call goes.
struct Endpoint {
  std::string url;   // "https://ssm.eu-west-1.amazonaws.com/"
  std::string host;  // the Host header: host, plus ":port" when the URL names one
  std::string path;  // "/" or the override's path
};

// A region name must be one DNS label of lower-case letters, digits and
// hyphens ("eu-west-1"); anything else fails, so a region read from a file
// never changes the host a request goes to.
Status ValidRegion(std::string_view region);

// The endpoint of a service in a region, overrides included. Fails on a bad
// region or an override that is not an http(s) URL with a host.
Result<Endpoint> ResolveEndpoint(const Service& service, std::string_view region, const Getenv& env);

// Reads an http or https URL: scheme, host (IPv6 in brackets), optional
// port, optional path; no user information, query or fragment.
Result<Endpoint> ParseEndpointURL(std::string_view url);

}  // namespace bw::awsapi
