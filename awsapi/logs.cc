/*
 * Sends one CloudWatch Logs GetLogEvents call over the JSON 1.1 protocol and turns the reply into
 * a GetLogEventsOutput. Optional inputs join the request only when they are set, so the service
 * applies its own defaults otherwise. The reply's tokens are read as strings, and each event
 * member is kept only when it has the expected JSON type.
 */
#include "awsapi/logs.h"

#include "awsapi/protocol.h"
#include "awsapi/reply.h"

namespace bw::awsapi::logs {
namespace {

// Reply-shape faults get the same SerializationError service code that CallJSON gives an
// unparseable body, so callers test for a single code.
Error badReply(std::string_view why) {
  return Error::WithServiceCode("SerializationError: GetLogEvents reply " + std::string(why), "SerializationError");
}

std::optional<std::int64_t> intMember(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  // A timestamp sent as a float or a string counts as absent, not as an error.
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

Result<GetLogEventsOutput> GetLogEvents(Session& session, const GetLogEventsInput& in) {
  nlohmann::json input = {{"logGroupName", in.log_group_name}, {"logStreamName", in.log_stream_name}};
  if (in.start_time) input["startTime"] = *in.start_time;
  if (in.end_time) input["endTime"] = *in.end_time;
  if (in.start_from_head) input["startFromHead"] = *in.start_from_head;
  if (in.limit) input["limit"] = *in.limit;
  if (!in.next_token.empty()) input["nextToken"] = in.next_token;
  auto reply = CallJSON(session, kCloudWatchLogs, "GetLogEvents", input);
  if (!reply) return Fail(reply.error());

  GetLogEventsOutput out;
  out.next_forward_token = JSONString(*reply, "nextForwardToken");
  out.next_backward_token = JSONString(*reply, "nextBackwardToken");
  auto events = reply->find("events");
  // A reply whose events are missing or null still succeeds, with an empty list and the tokens
  // already read.
  if (events == reply->end() || events->is_null()) return out;
  if (!events->is_array()) return Fail(badReply("has events that are not a list"));
  for (const auto& e : *events) {
    if (!e.is_object()) return Fail(badReply("has an event that is not an object"));
    OutputLogEvent ev;
    ev.timestamp = intMember(e, "timestamp");
    ev.ingestion_time = intMember(e, "ingestionTime");
    // A message that is not a string leaves the field unset instead of failing the whole reply.
    if (auto m = e.find("message"); m != e.end() && m->is_string()) ev.message = m->get<std::string>();
    out.events.push_back(std::move(ev));
  }
  return out;
}

}  // namespace bw::awsapi::logs
