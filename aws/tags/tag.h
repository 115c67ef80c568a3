#pragma once
// Cloud tag synchronisation: the AWS tags of the machine the agent monitors
// (the RDS instance off-host, the EC2 instance it runs on on-host) copied
// into the tags of the host's record in the API, once per interval and only
// when they changed: added ("merge") or replacing the host's list
// ("mirror").
//
// Each task runs on its own thread until the ticks end, its set-up fails
// for good (access denied, no region anywhere: an answer that stays the
// same until someone changes something) or three reads in a row are
// refused that way. Failures that may pass (throttling, a 5xx reply, no
// answer in time, the metadata service not answering) are tried again at
// the next read's time, the set-up's as the reads'; they never end the
// task. An update the API did not take is made again at the next read.
// Every AWS call ends when the ticker stops or the task's stop fires.
// Nothing here logs a credential.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "api-client/records.h"
#include "api-client/services.h"
#include "aws/host/awshost.h"
#include "awsapi/ec2.h"
#include "awsapi/rds.h"
#include "awsapi/session.h"
#include "chan/signal.h"
#include "core/polytick/polytick.h"
#include "features/features.h"

namespace bw::aws::tags {

inline constexpr char kMonitorRDSTags[] = "MonitorRDSTags";
inline constexpr char kMonitorEC2Tags[] = "MonitorEC2Tags";
inline constexpr char kMaxErrors[] = "Maximum error reattempts reached[%v]. Exiting.";
inline constexpr int kMaxConsecutiveErrors = 3;

// What the two tasks share.
struct TagsEnv {
  std::uint64_t hostID = 0;
  std::shared_ptr<core::polytick::Subscriber> sub;  // its ticks drive the task
  const chan::Signal* tickerStop = nullptr;         // the ticker's stop (shutdown); null: none
  api_client::HostsService* hosts = nullptr;
  std::string mode = "merge";  // "merge" or "mirror"
  std::chrono::nanoseconds interval = std::chrono::minutes(30);
  // The AWS settings clients start from (tests: endpoint, keys, metadata);
  // region and stop are set per client.
  awsapi::SessionOptions aws;
  const clock::Clock* clock = &clock::Real();
};

// A merge payload, or a mirror list of "key=value" texts.
using TagPayload = std::variant<api_client::TagsPayload, std::vector<std::string>>;

struct AWSTag {
  std::string key;
  std::string value;
};

// The tags of a reply in reply order as the mode's payload; tags whose
// "key=value" breaks the pattern are skipped with a warning.
TagPayload parseAWSTags(const std::vector<AWSTag>& tags, const std::string& mode);
bool equalTagPayload(const TagPayload& a, const TagPayload& b);

// The task bodies. feature may be null (the agent passes none).
void MonitorRDSTags(const TagsEnv& env, const host::Credentials& creds, features::Feature* feature,
                    const chan::Signal& stop);
void MonitorEC2Tags(const TagsEnv& env, const chan::Signal& stop);

}  // namespace bw::aws::tags
