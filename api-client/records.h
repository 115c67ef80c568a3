#pragma once
// The records the agent exchanges with the remote API, as plain data.
//
// Field names and types follow the API's wire records; records_json.h writes
// and reads their JSON forms (key order, fields left out when empty, 64-bit
// identifiers as decimal strings, bytes as base64). Several records are also
// the agent's in-memory currency (events on the event queue, query samples on
// the sample queue), so they are cheap values with equality for tests.
//
// Absent versus empty: where the JSON form tells them apart (a list or map
// written as null versus [] or {}, bytes written as null versus ""), the field
// is a std::optional; otherwise an empty container stands for both.
//
// Plain values: no locking of their own; share them like any value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace bw::api_client {

// One JSON value kept as its compact text, for fields whose content the agent
// passes along without interpreting it. Default-constructed it is absent
// (empty text); otherwise it always holds valid, compact JSON.
class RawJSON {
 public:
  RawJSON() = default;

  // Checks and compacts json (which must be exactly one JSON value); invalid
  // UTF-8 inside its strings is replaced by U+FFFD, floats are rewritten in
  // their shortest form. Error: "invalid raw JSON: <reason>".
  static Result<RawJSON> Parse(std::string_view json);

  bool empty() const { return text_.empty(); }
  const std::string& Text() const { return text_; }

  friend bool operator==(const RawJSON&, const RawJSON&) = default;

 private:
  friend struct rawJSONAccess;
  std::string text_;
};

// Why EXPLAIN of a sampled statement failed.
struct ExplainError {
  int64_t Code = 0;     // "code": numeric error code
  std::string CodeStr;  // "codeStr": short code word
  std::string Message;  // "message"
  friend bool operator==(const ExplainError&, const ExplainError&) = default;
};

// One filter rule a query sample failed.
struct RuleResult {
  std::string Id;       // "id"
  std::string Message;  // "message", left out when empty
  friend bool operator==(const RuleResult&, const RuleResult&) = default;
};

// One event.
struct Event {
  uint32_t Start = 0;     // "start": Unix seconds at which the event began
  std::string UUID;       // "uuid": 32 lower-case hex characters
  uint64_t Host = 0;      // "host"
  std::string Type;       // "type", e.g. "Agent Startup"
  std::string Category;   // "category", left out when empty
  std::string Group;      // "group"; EventsService::Create sets "system" when empty
  std::string Metric;     // "metric"
  double Duration = 0;    // "duration"
  std::string Level;      // "level": "info", "warn", "crit", ...
  double Score = 0;       // "score"
  uint64_t Digest = 0;    // "digest": query identifier, written as a decimal string
  std::string Message;    // "message"
  std::string Meta;       // "meta"
  std::string Action;     // "action", left out when empty
  uint32_t Alert = 0;     // "alert", left out when 0
  bool Internal = false;  // "internal", left out when false
  bool Resolved = false;  // "resolved", left out when false
  friend bool operator==(const Event&, const Event&) = default;
};

// One captured statement.
struct QuerySample {
  uint64_t Query = 0;           // "query": query identifier, decimal string
  std::string Database;         // "db"
  std::string User;             // "user"
  std::string Origin;           // "origin": client host
  std::string ApplicationName;  // "applicationName"
  uint64_t Host = 0;            // "host"
  uint32_t Ts = 0;              // "ts": Unix seconds of the execution
  double Latency = 0;           // "latency": seconds
  // "text" in base64; nullopt (written null) when withheld, see TextEmptyReason.
  std::optional<std::string> Text;
  bool Truncated = false;       // "truncated"
  std::string SampleError;      // "sampleerror", left out when empty
  uint32_t SampleWarnings = 0;  // "samplewarnings", left out when 0
  // "plan": the EXPLAIN plan (a JSON document carried as one string); left
  // out when nullopt, written (even as "") when present.
  std::optional<std::string> Plan;
  // "FailedRules": written null when nullopt.
  std::optional<std::vector<RuleResult>> FailedRules;
  std::optional<api_client::ExplainError> ExplainError;  // "explainError", left out when nullopt
  std::string ConnectionId;                              // "connectionId", left out when empty
  // Working data for the agent; it travels on the sibling link but is never
  // written to (nor read from) JSON.
  std::map<std::string, std::string> Internal;
  std::string TextEmptyReason;  // "textEmptyReason", left out when empty

  // Whether the statement may be handed to EXPLAIN: whole (not truncated),
  // without a sample error, with a text.
  bool CanExplain() const { return !Truncated && SampleError.empty() && Text && !Text->empty(); }

  friend bool operator==(const QuerySample&, const QuerySample&) = default;
};

// One query digest.
struct Query {
  uint64_t Id = 0;       // "id": query identifier, decimal string
  uint32_t Created = 0;  // "created": Unix seconds
  std::string Type;      // "type"
  std::string Digest;    // "digest": the normalised statement
  friend bool operator==(const Query&, const Query&) = default;
};

// One task's state within a check-in.
struct AgentTaskStatus {
  std::string Name;    // "name"
  std::string Status;  // "status"
  std::string Event;   // "event"
  uint32_t Ts = 0;     // "ts"
  friend bool operator==(const AgentTaskStatus&, const AgentTaskStatus&) = default;
};

// One check-in.
struct AgentStatus {
  int64_t Pid = 0;                                    // "pid"
  std::string Version;                                // "version"
  uint32_t Started = 0;                               // "started"
  std::string Sha;                                    // "sha"
  uint32_t Ts = 0;                                    // "ts"
  std::optional<std::vector<AgentTaskStatus>> Tasks;  // "tasks", null when nullopt
  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

// One published feature.
struct AgentFeature {
  std::string Name;                               // "name"
  std::string Description;                        // "description"
  std::string State;                              // "state"
  std::string Severity;                           // "severity"
  std::string StateExtra;                         // "extra"
  std::map<std::string, std::string> Attributes;  // "attributes", left out when empty
  uint32_t Ts = 0;                                // "ts"
  friend bool operator==(const AgentFeature&, const AgentFeature&) = default;
};

// One assert about the host.
struct Assert {
  uint64_t ID = 0;              // "id" (a JSON number)
  uint64_t Host = 0;            // "host"
  uint32_t AssertType = 0;      // "assertType"
  uint32_t CheckTs = 0;         // "checkTs"
  uint32_t LastSeen = 0;        // "lastSeen"
  bool Passed = false;          // "passed"
  uint8_t Suppressed = 0;       // "suppressed"
  uint32_t UserSuppressed = 0;  // "userSuppressed"
  std::string Condition;        // "condition"
  std::string Message;          // "message"
  std::string Severity;         // "severity"
  uint64_t ObjectsID = 0;       // "objectsID", left out when 0
  RawJSON Objects;              // "objects" embedded as is, left out when absent
  friend bool operator==(const Assert&, const Assert&) = default;
};

// One host as the API describes it.
struct Host {
  uint64_t ID = 0;                                   // "id"
  std::string UUID;                                  // "uuid"
  uint32_t Created = 0;                              // "created"
  uint32_t Updated = 0;                              // "updated"
  uint32_t Deleted = 0;                              // "deleted"
  uint32_t LastSeen = 0;                             // "lastSeen"
  uint64_t Parent = 0;                               // "parent"
  uint64_t Cluster = 0;                              // "cluster"
  std::string Name;                                  // "name"
  std::optional<std::vector<std::string>> Bindings;  // "bindings"
  std::string Type;                                  // "type"
  std::string Description;                           // "description"
  int64_t Status = 0;                                // "status"
  std::optional<std::vector<RawJSON>> Tags;          // "tags": JSON values of any kind
  std::string Os;                                    // "os"
  std::string Arch;                                  // "arch"
  std::map<std::string, std::string> Options;        // "options", left out when empty
  std::map<std::string, std::string> Credentials;    // "credentials", left out when empty
  uint32_t Discovered = 0;                           // "discovered"
  friend bool operator==(const Host&, const Host&) = default;
};

struct Tag {
  std::string Key;    // "key"
  std::string Value;  // "value"
  friend bool operator==(const Tag&, const Tag&) = default;
};

// A change of the host's tags.
struct TagsPayload {
  std::optional<std::vector<Tag>> Additions;         // "additions", null when nullopt
  std::optional<std::vector<std::string>> Removals;  // "removals": tag keys, null when nullopt
  friend bool operator==(const TagsPayload&, const TagsPayload&) = default;
};

// One option of the configuration report.
struct ConfigElem {
  std::string Value;       // "value"
  std::string Source;      // "source": "cmdline", "environ", ...; left out when empty
  bool Sensitive = false;  // "sensitive", left out when false
  friend bool operator==(const ConfigElem&, const ConfigElem&) = default;
};

// The agent's configuration report.
struct ConfigData {
  std::optional<std::map<std::string, ConfigElem>> Elems;  // "Elems", null when nullopt
  friend bool operator==(const ConfigData&, const ConfigData&) = default;
};

}  // namespace bw::api_client
