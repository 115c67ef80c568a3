#pragma once
// Query samples on the typed record stream, the form in which the sibling
// sniffer agent sends them over the agent link.
//
//   recordstream::FdSource src(fd);
//   recordstream::Reader reader(src);              // recordstream::Limits bound every message
//   for (;;) {
//     Result<api_client::QuerySample> s = api_client::ReadQuerySample(reader);
//     if (!s) break;                               // errors::kEOF at a clean end
//     ...
//   }
//
// Fields are matched by name, as the writer names them (the field names of
// QuerySample: Query, Database, User, Origin, ApplicationName, Host, Ts,
// Latency, Text, Truncated, SampleError, SampleWarnings, Plan, FailedRules,
// ExplainError, ConnectionId, Internal, TextEmptyReason); fields this side
// does not know are skipped, missing ones stay zero. A field of the wrong
// kind or a number out of its field's range is an error, as is a record that
// shares no field with QuerySample. Texts carried as the stream's zero
// values (empty) arrive as absent: Text, Plan, FailedRules and ExplainError
// are set exactly when the writer sent them.

#include "api-client/records.h"
#include "errors/errors.h"
#include "recordstream/reader.h"
#include "recordstream/value.h"
#include "recordstream/writer.h"

namespace bw::api_client {

// The next record of the stream as a QuerySample. The reader's errors pass
// through (errors::kEOF at a clean end); after any error drop the reader.
Result<QuerySample> ReadQuerySample(recordstream::Reader& reader);

// Writes s (the sniffer's side of the link; tests and tools use it).
Status WriteQuerySample(recordstream::Writer& writer, const QuerySample& s);

// The pieces of the two above.
const recordstream::TypeDesc& QuerySampleType();
recordstream::Value ToStreamValue(const QuerySample& s);
Result<QuerySample> FromStreamValue(const recordstream::Value& v);

}  // namespace bw::api_client
