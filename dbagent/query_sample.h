#pragma once
// The query sample of one execution the sample filter chain chose, as both
// sampling paths (the slow-log events and the performance_schema statement
// history) send it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "api-client/records.h"
#include "queryagent/filter/event.h"
#include "queryagent/filter/result.h"

namespace bw::dbagent {

struct SampleShape {
  uint64_t hostID = 0;
  // The longest text of a sample, and of an important one; negative: no
  // limit.
  int64_t maxSampleLength = 4096;
  int64_t maxImportantSampleLength = 16384;
  // A source that cuts long texts itself gives them this many bytes (or
  // more) or ending in "...": such a text is marked truncated and, its end
  // never seen, loses its literals as one that may carry a secret. 0: the
  // source never cuts (or says so itself: Event::TextIsCut).
  size_t sourceCutLength = 0;
};

// The sample of e, which the chain's verdict r chose: e's fields, its text
// cut to the length for r's importance (each case logged at debug level).
// A text that is cut and may carry a secret (core::sqltext::MayCarrySecrets
// of the whole text) loses its literals before the cut
// (core::sqltext::HideLiterals); one that fits goes whole, for EXPLAIN, and
// the sender hides it. A cut never splits a placeholder of the agent's
// (core::sqltext::kSecretPlaceholder, kURLSecretPlaceholder), whoever put
// it: one that would run past the limit is left out whole, so a cut text
// may be a few bytes shorter than the limit, never longer. A text its
// source cut (Event::TextIsCut, or shape.sourceCutLength) is marked
// truncated; one shape.sourceCutLength tells of is hidden whatever its
// words (the source that says so itself hid it).
// Fields only a proto::query::QueryEvent has are left for the caller.
std::shared_ptr<api_client::QuerySample> NewQuerySample(const queryagent::filter::Event& e,
                                                        const queryagent::filter::Result& r, const SampleShape& shape);

}  // namespace bw::dbagent
