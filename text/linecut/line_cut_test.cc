/*
 * Checks how much of a piece Cutter keeps after a given number of held bytes, and that only the
 * first cut logs its warning.
 */
#include "text/linecut/line_cut.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log/logtest/logtest.h"

namespace bw::text::linecut {
namespace {

TEST(Cutter, KeepsWhatFitsAfterTheHeldBytes) {
  struct Case {
    size_t held;
    size_t piece;
    size_t kept;
  } cases[] = {
      {0, 0, 0},
      {0, kMaxLineBytes, kMaxLineBytes},
      {0, kMaxLineBytes + 1, kMaxLineBytes},
      {kMaxLineBytes - 10, 10, 10},
      {kMaxLineBytes - 10, 11, 10},
      {kMaxLineBytes, 0, 0},
      {kMaxLineBytes, 5, 0},
  };
  // Each case uses a fresh Cutter, so no case depends on an earlier cut. A full held count leaves
  // no room at all.
  for (const auto& c : cases) {
    Cutter cutter;
    const std::string piece(c.piece, 'x');
    EXPECT_EQ(cutter.Fit(piece, c.held).size(), c.kept) << c.held << " + " << c.piece;
  }
}

TEST(Cutter, WarnsOnTheFirstCutOnlyWithTheBound) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope scope{sink, log::LogLevel::kDebug};
  Cutter cutter;
  const std::string longLine(kMaxLineBytes + 1, 'x');
  cutter.Fit("short");
  EXPECT_TRUE(sink->LinesWith("slow-log line").empty());
  // The second cut by the same Cutter must not log again, and the message must carry the bound as
  // 65536.
  cutter.Fit(longLine);
  cutter.Fit(longLine);
  EXPECT_EQ(sink->LinesWith("slow-log line longer than 65536 bytes; the rest of it is left out").size(), 1u);
}

}  // namespace
}  // namespace bw::text::linecut
