#pragma once
// The records the agent exchanges with the security gateway, and their JSON
// forms (the API's writing rules: keys in field order, standard escapes,
// invalid UTF-8 replaced).
//
// Plain values; safe to share like any value.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/records.h"
#include "api-client/records_json.h"
#include "errors/errors.h"

namespace bw::security_gateway::client {

// A JSON value carried as its text and written into a request as that value
// (not as a string); null when empty. Only checked values get in: Parse
// accepts exactly one JSON value, so a text from another process can never
// change the shape of the request it is embedded in.
class RawJsonString {
 public:
  RawJsonString() = default;
  // Error: "invalid raw JSON: ..." when text is not exactly one JSON value.
  static Result<RawJsonString> Parse(std::string_view text);

  bool empty() const { return raw_.empty(); }
  // The compact JSON text; "" when empty.
  const std::string& Text() const { return raw_.Text(); }
  const api_client::RawJSON& Raw() const { return raw_; }

  friend bool operator==(const RawJsonString&, const RawJsonString&) = default;

 private:
  api_client::RawJSON raw_;
};

// One sample sent to the gateway.
struct QuerySample {
  std::string Text;        // "text": the statement text ("" when none)
  RawJsonString Plan;      // "plan": the EXPLAIN plan embedded as JSON; null when empty
  std::string PlanErrMsg;  // "planErrMsg": the EXPLAIN error's message
  std::string BwSgID;      // "bwsgId", left out when empty; never set by this agent
  friend bool operator==(const QuerySample&, const QuerySample&) = default;
};

using SampleID = std::string;

// The gateway's answer to SaveSamples.
struct SaveSamplesResponse {
  std::vector<SampleID> SampleIds;  // "hashes": one per sample sent, in order
  int64_t Known = 0;                // "known"
  int64_t Queued = 0;               // "queued"
  int64_t Overload = 0;             // "overload"
  friend bool operator==(const SaveSamplesResponse&, const SaveSamplesResponse&) = default;
};

void Write(api_client::JSONWriter& w, const QuerySample& v);
void Write(api_client::JSONWriter& w, const SaveSamplesResponse& v);
std::string ToJSON(const std::vector<QuerySample>& samples);
std::string ToJSON(const SaveSamplesResponse& response);

// Read the first JSON value of json into *out (keys not known are ignored, a
// missing key or null leaves the zero value; a value of the wrong type is an
// error naming the key). *out is replaced only on success; input without any
// value fails with errors::kEOF. A plan reads back as its compact JSON text
// ("null" when the key holds null or is missing).
Status FromJSON(std::string_view json, SaveSamplesResponse* out);
Status FromJSON(std::string_view json, std::vector<QuerySample>* out);

}  // namespace bw::security_gateway::client
