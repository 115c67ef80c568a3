#include "bw-mysql-metrics/collectors/slowlog_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logtest/logtest.h"
#include "text/linecut/line_cut.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

// Every line waiting in the queue, block after block.
std::vector<std::string> linesOf(slowlog::parser::LineQueue& q) {
  std::vector<std::string> out;
  while (auto b = q.TryReceive()) b->ForEach([&out](std::string_view l) { out.emplace_back(l); });
  return out;
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace logtest = ::bw::log::logtest;

class SlowLogReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "bw-slowlog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path dir_;
};

TEST_F(SlowLogReaderTest, ReadsEveryLineOnceWithoutTerminatorsOrEmptyLines) {
  auto sink = std::make_shared<logtest::CaptureSink>();
  logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  const std::string longLine(200000, 'v');
  const std::string path = write("slow.log", "first\r\n\nsecond\n" + longLine + "\nafter long\r\nlast without end");
  auto f = SlowLogFile::Open(path);
  ASSERT_TRUE(f) << f.error().Text();
  slowlog::parser::LineQueue lines(100);
  chan::Signal stop;
  ASSERT_TRUE(f->ReadLines(lines, stop));
  // Lines go over in blocks of at most 64 KiB (or one longer line).
  std::vector<std::string> got;
  size_t blocks = 0;
  while (auto b = lines.TryReceive()) {
    ++blocks;
    EXPECT_TRUE(b->Bytes() <= text::kLineBlockBytes || b->Lines() == 1) << b->Bytes();
    b->ForEach([&got](std::string_view l) { got.emplace_back(l); });
  }
  EXPECT_EQ(blocks, 3u);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1], "second");
  EXPECT_EQ(got[2], std::string(text::linecut::kMaxLineBytes, 'v'));
  EXPECT_EQ(got[3], "after long");
  EXPECT_EQ(got[4], "last without end");
  EXPECT_THAT(sink->LinesWith("[WARN]"), ElementsAre(HasSubstr("slow-log line longer than 65536 bytes")));
}

// Only a regular file; a FIFO is refused at once instead of holding the
// agent.
TEST_F(SlowLogReaderTest, OpensOnlyARegularFile) {
  const std::string target = write("real.log", "x\n");
  const std::string fifo = (dir_ / "fifo.log").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_TRUE(SlowLogFile::Open(target));
  auto viaFifo = SlowLogFile::Open(fifo);
  ASSERT_FALSE(viaFifo);
  EXPECT_EQ(viaFifo.error().Text(), "open " + fifo + ": not a regular file");
  auto dir = SlowLogFile::Open(dir_.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "open " + dir_.string() + ": not a regular file");
  auto missing = SlowLogFile::Open((dir_ / "missing.log").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("No such file or directory"));
}

// A symbolic link is followed only when root or the agent's own user owns
// it, and only to a regular file: the server's account, which may write to
// the log's folder, must not point the agent at another file.
TEST_F(SlowLogReaderTest, FollowsOnlyATrustedLinkToARegularFile) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to give a link another owner";
  const std::string real = write("real.log", "x\n");
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto link = [&](const std::string& name, const std::string& to, uid_t owner = 0) {
    const std::string path = (dir_ / name).string();
    EXPECT_EQ(::symlink(to.c_str(), path.c_str()), 0);
    EXPECT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return path;
  };
  const std::string absolute = link("abs.log", real);
  const std::string relative = link("rel.log", "real.log");
  const std::string foreign = link("foreign.log", real, 4321);
  const std::string toLink = link("twice.log", absolute);
  const std::string toFifo = link("fifo.log", fifo);
  const std::string dangling = link("dangling.log", "gone.log");

  struct Case {
    std::string path;
    std::string file;   // the file read; empty: refused
    std::string error;  // the refusal
  };
  const Case cases[] = {
      {absolute, real, ""},
      {relative, real, ""},
      {foreign, "", "slow log " + foreign + " is a symbolic link owned by uid 4321; not followed"},
      {toLink, "", "open " + absolute + " (link " + toLink + "): not a regular file"},
      {toFifo, "", "open " + fifo + " (link " + toFifo + "): not a regular file"},
      {dangling, "", "open " + (dir_ / "gone.log").string() + " (link " + dangling + "): No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = SlowLogFile::Open(c.path);
    if (c.file.empty()) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->Path(), c.file);
    EXPECT_EQ(f->Link(), c.path);
    slowlog::parser::LineQueue lines(10);
    chan::Signal stop;
    ASSERT_TRUE(f->ReadLines(lines, stop));
    EXPECT_EQ(linesOf(lines), std::vector<std::string>{"x"});
  }
}

// A file cut below what was already read ends the reading with a warning
// that says how much was read; what it held beyond that is not counted.
TEST_F(SlowLogReaderTest, AFileThatShrinksWhileReadIsWarnedOf) {
  auto sink = std::make_shared<logtest::CaptureSink>(logtest::TextOnly);
  logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  std::string text;
  for (int i = 0; text.size() < 6 * 65536; ++i) text += "select " + std::to_string(i) + ";\n";
  const std::string path = write("slow.log", text);
  auto f = SlowLogFile::Open(path);
  ASSERT_TRUE(f) << f.error().Text();
  // One place: with a block waiting and the next one full, the reader
  // holds (having read at most three of the file's six reads) while the
  // file is cut.
  slowlog::parser::LineQueue lines(1);
  chan::Signal stop;
  Status read = Ok();
  std::thread reader([&] {
    read = f->ReadLines(lines, stop);
    lines.Close();
  });
  auto first = lines.Receive();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(::truncate(path.c_str(), 10), 0);
  size_t got = first->Lines();
  while (auto b = lines.Receive()) got += b->Lines();
  reader.join();
  ASSERT_TRUE(read);
  // The lines of what was read, the last one cut where the reading ended.
  const auto warned = sink->LinesWith("shrank");
  ASSERT_EQ(warned.size(), 1u);
  const std::string prefix = "slow log " + path + " shrank to 10 bytes while being read; ";
  ASSERT_TRUE(warned[0].starts_with(prefix)) << warned[0];
  const size_t n = std::stoul(warned[0].substr(prefix.size()));
  EXPECT_EQ(n % 65536, 0u);
  EXPECT_LT(n, text.size());
  EXPECT_EQ(warned[0], prefix + std::to_string(n) + " bytes read, later entries not counted");
  const auto whole = static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(n), '\n'));
  EXPECT_EQ(got, whole + (text[n - 1] != '\n' ? 1 : 0));
}

// A file read to its end says nothing of its size.
TEST_F(SlowLogReaderTest, AWholeFileIsReadWithoutWarning) {
  auto sink = std::make_shared<logtest::CaptureSink>();
  logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  auto f = SlowLogFile::Open(write("slow.log", "select 1;\n"));
  ASSERT_TRUE(f);
  slowlog::parser::LineQueue lines(10);
  chan::Signal stop;
  ASSERT_TRUE(f->ReadLines(lines, stop));
  EXPECT_THAT(sink->LinesWith("[WARN]"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
