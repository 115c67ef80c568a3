#include <string>

#include <gtest/gtest.h>

#include "metricagent/metricagent.h"

namespace bw::metricagent {
namespace {

// Every part that decides on samples or their text reads the same answer
// from the three options; disable-sampling wins over the text options.
TEST(SamplingPolicy, TheOptionsDecideSamplesTextAndMode) {
  struct Case {
    bool off, textOff, commentsOnly;
    bool samples, withheld, fullText;
    std::string mode;
  };
  const Case cases[] = {
      {false, false, false, true, false, true, "enabled"},
      {false, true, false, true, true, false, "metadata"},
      {false, false, true, true, true, false, "comments"},
      {false, true, true, true, true, false, "metadata"},
      {true, false, false, false, false, false, "disabled"},
      {true, true, true, false, true, false, "disabled"},
  };
  for (const Case& c : cases) {
    Framework fw;
    fw.opts.disableSampling = c.off;
    fw.opts.disableSamplingText = c.textOff;
    fw.sampleCommentsOnly = c.commentsOnly;
    // Run-time sample text is never switched on: it changes nothing.
    fw.opts.dynSampleText = true;
    const SamplingPolicy p = Sampling(fw);
    SCOPED_TRACE(c.mode + " off=" + std::to_string(c.off) + " textOff=" + std::to_string(c.textOff) +
                 " commentsOnly=" + std::to_string(c.commentsOnly));
    EXPECT_EQ(p.Samples(), c.samples);
    EXPECT_EQ(p.TextWithheld(), c.withheld);
    EXPECT_EQ(p.FullText(), c.fullText);
    EXPECT_EQ(p.Mode(), c.mode);
  }
}

}  // namespace
}  // namespace bw::metricagent
