#include "dbagent/query_sample.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "core/sqltext/secrets.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace bw::dbagent {

namespace {

// Where a cut at limit falls so that it splits none of the agent's
// placeholders: a split one reads as a literal (or, bare, a word) the
// statement never held, and hiding the kept part again cannot mend it
// where the rule sees no secret word (a text its source hid, as the
// slow-log parser hides a statement past its bound). One that would run
// past limit is left out whole, so the limit holds. Moved before one, the
// cut may fall inside another (a literal's placeholder holds the bare one).
size_t cutAt(std::string_view text, size_t limit) {
  size_t at = std::min(limit, text.size());
  for (bool moved = true; moved && at < text.size();) {
    moved = false;
    for (const std::string_view p : {core::sqltext::kSecretPlaceholder, core::sqltext::kURLSecretPlaceholder}) {
      const size_t from = at >= p.size() ? at - p.size() + 1 : 0;
      const size_t found = text.substr(0, at + p.size() - 1).find(p, from);
      if (found < at) {
        at = found;
        moved = true;
        break;
      }
    }
  }
  return at;
}

// The first limit bytes of a text too long for its sample, or fewer
// (cutAt). The secret rule reads the whole text: a word past the cut still
// costs the kept part its literals, which the sender, seeing only that
// part, would leave. The text is hidden before the cut so a literal or URL
// password across it is found whole. A text whose source cut it (secret)
// is hidden whatever its words: its end, never seen, may hold one.
std::string cut(std::string_view text, size_t limit, bool secret) {
  if (!secret && !core::sqltext::MayCarrySecrets(text)) return std::string(text.substr(0, cutAt(text, limit)));
  std::string hidden = core::sqltext::HideLiterals(text);
  hidden.resize(cutAt(hidden, limit));
  return hidden;
}

}  // namespace

std::shared_ptr<api_client::QuerySample> NewQuerySample(const queryagent::filter::Event& e,
                                                        const queryagent::filter::Result& r, const SampleShape& shape) {
  const uint64_t id = e.QueryID();
  const std::string_view captured = e.Text();
  std::string text;
  const int64_t limit = r.Important() ? shape.maxImportantSampleLength : shape.maxSampleLength;
  bool truncated = false;
  // A source that cuts its texts gives one it cut at its length or ending
  // in "...": such a text's end was never seen. One that says it cut a
  // text (TextIsCut) has hidden what it could not vouch for already.
  const bool sourceCut = shape.sourceCutLength != 0 &&
                         (captured.size() >= shape.sourceCutLength || captured.ends_with("..."));
  if (limit >= 0 && captured.size() > static_cast<uint64_t>(limit)) {
    // Marked truncated even when the hidden text fits: it is not the
    // statement as it ran, and no EXPLAIN may take it for one.
    text = cut(captured, static_cast<size_t>(limit), sourceCut);
    truncated = true;
    if (r.Important()) {
      log::Debugf("Sample text for important query %016x/%s is too long, truncating sample.", id, e.Action());
    } else {
      log::Debugf("Sample text for query %016x/%s is too long, truncating sample.", id, e.Action());
    }
  } else if (sourceCut || e.TextIsCut()) {
    text = sourceCut ? core::sqltext::HideLiterals(captured) : std::string(captured);
    truncated = true;
    log::Debugf("Sample text for query %016x/%s is truncated.", id, e.Action());
  } else {
    text = captured;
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
  sample->Text = std::move(text);
  sample->Truncated = truncated;
  sample->SampleError = e.Error();
  sample->SampleWarnings = e.Warnings();
  return sample;
}

}  // namespace bw::dbagent
