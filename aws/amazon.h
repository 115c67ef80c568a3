#pragma once
// Shared functions of the cloud integration: the EC2 instance the agent runs
// on, where AWS credentials would come from, and agent metric names for
// CloudWatch metrics.
//
// Threading: every function may be called from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "awsapi/env.h"
#include "awsapi/imds.h"
#include "errors/errors.h"

namespace bw::aws {

inline constexpr char kNoEC2Metadata[] = "EC2 metadata not available or agent not running within an EC2 instance";
inline constexpr char kBlankInstanceID[] = "EC2 blank InstanceID";

// The identity document, possibly empty, and the error, if any.
struct InstanceIdentity {
  awsapi::InstanceIdentityDocument Document;
  std::optional<Error> Err;
};

// The EC2 instance's identity from the metadata service, through a client
// of its own (no proxy; 3 s connect, 3 s TLS handshake, 3 s keep-alive, 5 s
// per operation). Logs at INFO what it could not read. Err is Temporary()
// when the service did not answer or failed on its side (the caller may ask
// again later). env and options are for tests; the agent passes neither.
InstanceIdentity GetInstanceIdentity(const awsapi::Getenv& env = awsapi::ProcessEnv(),
                                     const awsapi::MetadataOptions& options = {});

// One line on where credentials would come from, for error messages: key
// variables set or not, and which credentials file would be read. Never
// includes a secret's value.
std::string ExamineEnvVars(const awsapi::Getenv& env = awsapi::ProcessEnv());

// "aws" + "AWS/RDS" + "CPUUtilization" -> "aws.aws_rds.cpu_utilization"; an
// empty namespace is left out.
std::string CwToBWMetricName(std::string_view prefix, std::string_view ns, std::string_view name);

}  // namespace bw::aws
