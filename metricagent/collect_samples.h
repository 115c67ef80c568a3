#pragma once
// Receiving query samples from the sibling sniffer agent.
//
// Threads: CollectQuerySamples runs as one link handler task per
// connection; it writes the check-in table and the queue, both safe from
// any task.

#include "metricagent/samples.h"
#include "recordstream/io.h"
#include "recordstream/limits.h"

namespace bw::metricagent {

// The check-in name of the receiving loop.
inline constexpr char kCollectQuerySamplesName[] = "collectQuerySamples";

// Reads samples from conn (the sibling's typed record stream, one
// QuerySample per record, every message within limits) until the stream
// fails or ends: then it reports "Error", warns "error reading sample:" and
// the error, and returns. With samplingOff every sample is dropped. A
// sample the sibling marked truncated loses its text's literals, numbers and
// comment bodies (core::sqltext::HideLiterals) whatever its words: its end
// was never seen.
// Blocking: each sample waits for room on out. Not blocking (what the link
// uses, so the sibling is never held up): a full queue drops the sample,
// warning "collectQuerySamples: cannot queue sample" at the first drop of a
// run and logging "collectQuerySamples: queued sample successfully after
// discarding" with the count at the first success after it. Reports
// "Started", "OK", "Error" and "Exited" under "collectQuerySamples".
void CollectQuerySamples(recordstream::Source& conn, QuerySampleQueue& out, bool blocking, bool samplingOff,
                         const recordstream::Limits& limits = {});

}  // namespace bw::metricagent
