/*
 * Reads one record at a time from the peer stream and turns each into a shared QuerySample, which
 * it places on the queue, reporting every step to the check-in table. Only a read error or the end
 * of the stream leaves the loop. A counter tracks a run of drops so one warning opens it and one
 * summary closes it.
 */
#include "metricagent/collect_samples.h"

#include <memory>
#include <utility>

#include "api-client/records_stream.h"
#include "checkin/checkin.h"
#include "core/sqltext/secrets.h"
#include "log/log.h"
#include "recordstream/reader.h"

namespace bw::metricagent {

void CollectQuerySamples(recordstream::Source& conn, QuerySampleQueue& out, bool blocking, bool samplingOff,
                         const recordstream::Limits& limits) {
  checkin::Update(kCollectQuerySamplesName, checkin::kStarted, "");
  recordstream::Reader reader(conn, limits);
  // Counts consecutive drops since the last queued sample; when drops 2 and 3 are followed by
  // success on 4, the log says "after discarding 2" and the count resets.
  uint64_t discarded = 0;
  for (;;) {
    auto sample = api_client::ReadQuerySample(reader);
    if (!sample) {
      checkin::Update(kCollectQuerySamplesName, checkin::kError, "");
      log::Warnln("error reading sample:", sample.error());
      break;
    }
    // The record has already been read, so the stream still advances while sampling is off.
    if (samplingOff) {
      checkin::Update(kCollectQuerySamplesName, checkin::kOK, "");
      continue;
    }
    // A text the sibling cut was never seen whole, here or by the sibling:
    // the word that makes it a secret's may stand in the part left out.
    if (sample->Truncated && sample->Text) sample->Text = core::sqltext::HideLiterals(*sample->Text);
    auto ref = std::make_shared<api_client::QuerySample>(std::move(*sample));
    // A blocking send waits for room, so discarded never grows on this path.
    if (blocking) {
      out.Send(std::move(ref));
      checkin::Update(kCollectQuerySamplesName, checkin::kOK, "");
      continue;
    }
    if (out.TrySend(std::move(ref))) {
      checkin::Update(kCollectQuerySamplesName, checkin::kOK, "");
      if (discarded != 0) {
        log::Println("collectQuerySamples: queued sample successfully after discarding", discarded);
        discarded = 0;
      }
    } else {
      checkin::Update(kCollectQuerySamplesName, checkin::kError, "");
      // Only the first drop of a run warns, so a stuck queue does not flood the log.
      if (discarded == 0) log::Warnln("collectQuerySamples: cannot queue sample");
      discarded++;
    }
  }
  checkin::Update(kCollectQuerySamplesName, checkin::kExited, "");
}

}  // namespace bw::metricagent
