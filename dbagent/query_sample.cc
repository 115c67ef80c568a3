#include "dbagent/query_sample.h"

#include <chrono>
#include <string>
#include <string_view>

#include "core/ts/ts.h"
#include "log/log.h"

namespace bw::dbagent {

std::shared_ptr<api_client::QuerySample> NewQuerySample(const queryagent::filter::Event& e,
                                                        const queryagent::filter::Result& r, const SampleShape& shape) {
  const uint64_t id = e.QueryID();
  std::string_view text = e.Text();
  const int64_t limit = r.Important() ? shape.maxImportantSampleLength : shape.maxSampleLength;
  bool truncated = false;
  if (limit >= 0 && text.size() > static_cast<uint64_t>(limit)) {
    text = text.substr(0, static_cast<size_t>(limit));
    truncated = true;
    if (r.Important()) {
      log::Debugf("Sample text for important query %016x/%s is too long, truncating sample.", id, e.Action());
    } else {
      log::Debugf("Sample text for query %016x/%s is too long, truncating sample.", id, e.Action());
    }
  } else if (shape.sourceCutLength != 0 && (text.size() == shape.sourceCutLength || text.ends_with("..."))) {
    truncated = true;
    log::Debugf("Sample text for query %016x/%s is truncated.", id, e.Action());
  } else {
    log::Debugf("capturing sample for %016x/%s", id, e.Action());
  }

  auto sample = std::make_shared<api_client::QuerySample>();
  sample->Query = id;
  sample->Database = e.Database();
  sample->User = e.User();
  sample->Origin = e.Origin();
  sample->Host = shape.hostID;
  sample->Ts = core::ts::FromTime(e.Timestamp()).Seconds();
  sample->Latency = std::chrono::duration<double>(e.Duration()).count();
  sample->Text = std::string(text);
  sample->Truncated = truncated;
  sample->SampleError = e.Error();
  sample->SampleWarnings = e.Warnings();
  return sample;
}

}  // namespace bw::dbagent
