#pragma once
// Records the agent sends to the sibling sniffer agent over the agent link,
// and the queue they wait on.

#include <cstdint>
#include <string>
#include <string_view>

#include "chan/queue.h"
#include "errors/errors.h"
#include "recordstream/reader.h"
#include "recordstream/value.h"
#include "recordstream/writer.h"

namespace bw::common {

// One record for the sibling agent. Plain value; share it like any value.
//
//   Type 1: Name a server variable the sniffer needs (sql_mode), Value its new value.
//   Type 2: Name the client host of a server connection, Value the lines made
//           by EncodeMetricAgentConninfo.
//
// Type is held in 64 bits although only small codes are used: on the wire it
// is an unsigned integer of variable length either way.
struct MetricAgentData {
  uint64_t Type = 0;
  std::string Name;
  std::string Value;
  friend bool operator==(const MetricAgentData&, const MetricAgentData&) = default;
};

inline constexpr uint64_t kMetricAgentDataVariable = 1;
inline constexpr uint64_t kMetricAgentDataConninfo = 2;

// The records waiting for the sibling agent (made at start-up with capacity
// 512; writers use TrySend so they never wait on the sniffer).
using MetricAgentDataQueue = chan::Queue<MetricAgentData>;

// The connection-details record (Type 2) of one server connection: Name the
// client host, Value "<connection id>\n<user>\n<database>\n<query id>\n<run time>"
// (decimal numbers, no trailing line feed). Never fails; any thread.
MetricAgentData EncodeMetricAgentConninfo(std::string_view connectionId, std::string_view clientHost,
                                          std::string_view user, std::string_view database, uint64_t queryId,
                                          uint32_t runTime);

// MetricAgentData on the typed record stream (recordstream/): its type
// description (MetricAgentData with Type an unsigned integer, Name and Value
// texts), the writer's side (the agent) and the reader's side (the sniffer;
// tests and tools use it). A Writer describes the type before its first
// record; reading matches fields by name and skips unknown ones.
const recordstream::TypeDesc& MetricAgentDataType();
Status WriteMetricAgentData(recordstream::Writer& writer, const MetricAgentData& d);
Result<MetricAgentData> ReadMetricAgentData(recordstream::Reader& reader);

}  // namespace bw::common
