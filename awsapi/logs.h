#pragma once
// CloudWatch Logs GetLogEvents (JSON 1.1). Errors as the session's; a reply
// whose members have the wrong types is "SerializationError: ...".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "awsapi/session.h"

namespace bw::awsapi::logs {

struct GetLogEventsInput {
  std::string log_group_name;
  std::string log_stream_name;
  std::optional<std::int64_t> start_time;  // milliseconds since the epoch
  std::optional<std::int64_t> end_time;
  std::optional<bool> start_from_head;
  std::optional<int> limit;
  std::string next_token;  // "" leaves it out
};

struct OutputLogEvent {
  std::optional<std::int64_t> timestamp;  // milliseconds since the epoch
  std::optional<std::string> message;
  std::optional<std::int64_t> ingestion_time;
};

struct GetLogEventsOutput {
  std::vector<OutputLogEvent> events;
  std::string next_forward_token;
  std::string next_backward_token;
};

Result<GetLogEventsOutput> GetLogEvents(Session& session, const GetLogEventsInput& in);

}  // namespace bw::awsapi::logs
