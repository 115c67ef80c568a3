/*
 * Tests the rotating log writer in a fresh temporary directory. Each test opens a writer on one
 * path, with a clock the fixture controls, writes through Put and compares the whole directory
 * afterwards. The cases cover the file mode, appending across writers, rotating before a write
 * that would pass MaxSize, numbering of backups within one minute, MaxBackups pruning, taking up
 * backups already on disk while leaving look-alike names alone, reopening after removal or
 * replacement, and open failures. SetUp pins the umask so the mode check does not depend on the
 * environment, and TearDown restores it.
 */
#include "log/logfile/logfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logfile/logfile_internal.h"

namespace bw::log::logfile {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2026-12-12 15:03:59 UTC.
constexpr std::int64_t kNow = 1797087839;
// The backup timestamp of kNow. Seconds are dropped, so every rotation lands in this one minute
// until a test moves now_.
constexpr char kTs[] = "20261212.1503";

// Whole seconds since the epoch as a time point; At(0) is the epoch itself.
system_clock::time_point At(std::int64_t unix) { return system_clock::time_point(std::chrono::seconds(unix)); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates p; the temporary stream is flushed and closed at the end of the statement.
void WriteFile(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "logfile_test.XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place, so the buffer must be writable; on success
    // tmpl holds the created directory's name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "agent_7.log").string();
    // With 022 the group read bit survives, so the writer's requested 0640 reaches the disk
    // unchanged; the previous mask goes back in TearDown.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }

  std::unique_ptr<logFileWriter> Open(Options o) {
    // The clock reads now_ through this, so a test moves time by changing the member between
    // writes.
    auto w = New(path_, o, [this] { return now_; });
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    // A failed New is reported by the expectation above and yields nullptr.
    return w ? std::move(*w) : nullptr;
  }

  void Put(logFileWriter& w, const std::string& s) {
    auto n = w.Write(s);
    // An ASSERT in a helper returns only from Put, so the calling test carries on after a failed
    // write.
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, s.size());
  }

  // Every file in the directory with its content, names relative to it.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    // A map keyed by file name, so comparisons do not depend on directory order.
    for (const auto& e : fs::directory_iterator(dir_)) out[e.path().filename().string()] = ReadFile(e.path());
    return out;
  }

  fs::path dir_;
  std::string path_;
  system_clock::time_point now_ = At(kNow);
  mode_t old_umask_ = 0;
};

TEST_F(LogFileTest, CreatesFileOwnerReadWriteGroupReadAndAppends) {
  // A neighbour file that does not match the backup pattern.
  WriteFile(path_ + ".keep", "");
  {
    auto w = Open({});
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // Only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    Put(*w, "one\n");
  }
  // A second writer on the same path appends after the first writer's bytes rather than truncating
  // them.
  auto w = Open({});
  Put(*w, "two\n");
  EXPECT_EQ(ReadFile(path_), "one\ntwo\n");
}

TEST_F(LogFileTest, RotatesOnlyWhenTheWriteWouldPassMaxSize) {
  // With a limit of 10, writes of 6 and 4 bytes reach it exactly, and the 11th byte rotates.
  auto w = Open({.MaxSize = 10});
  Put(*w, "123456");
  Put(*w, "7890");  // exactly MaxSize: stays
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"agent_7.log", "1234567890"}}));
  Put(*w, "x");  // one byte more: rotate first
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{
                         {"agent_7.log", "x"},
                         {std::string("agent_7.log.") + kTs, "1234567890"},
                     }));
}

TEST_F(LogFileTest, RotationsWithinOneMinuteAreNumbered) {
  auto w = Open({.MaxSize = 2});
  // With two-byte writes and MaxSize 2, every write after the first rotates: a1, b2 and c3 become
  // the bare backup, .1 and .2, and d4 stays current.
  for (std::string s : {"a1", "b2", "c3", "d4"}) Put(*w, s);
  const std::string b = std::string("agent_7.log.") + kTs;
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{
                         {"agent_7.log", "d4"}, {b, "a1"}, {b + ".1", "b2"}, {b + ".2", "c3"}}));
  // A new minute starts again without an index.
  now_ += std::chrono::minutes(1);
  // The rotation falls in the next minute, so its backup takes the bare name with index 0.
  Put(*w, "e5");
  EXPECT_EQ(ReadFile(dir_ / "agent_7.log.20261212.1504"), "d4");
}

TEST_F(LogFileTest, LineLongerThanMaxSizeLandsAloneInAFreshFile) {
  auto w = Open({.MaxSize = 5});
  // 8 bytes on top of the empty file exceed 5, so the empty file is rotated first and the line
  // goes whole into the fresh file; a write is never split.
  Put(*w, "12345678");
  const std::string b = std::string("agent_7.log.") + kTs;
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"agent_7.log", "12345678"}, {b, ""}}));
  // 8 + 1 exceeds 5, so the 8-byte file becomes backup .1 of the same minute.
  Put(*w, "x");
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"agent_7.log", "x"}, {b, ""}, {b + ".1", "12345678"}}));
}

TEST_F(LogFileTest, MaxBackupsBoundsTheBackupsKept) {
  const std::string b = std::string("agent_7.log.") + kTs;
  struct Case {
    int max_backups;
    std::set<std::string> left;
  };
  for (const Case& c : {
           // Five one-byte writes at MaxSize 1 rotate four times, giving indexes 0 to 3. A value
           // of 0 or -1 keeps all four; 1 and 3 keep only the newest that many.
           Case{0, {b, b + ".1", b + ".2", b + ".3"}},
           Case{-1, {b, b + ".1", b + ".2", b + ".3"}},
           Case{1, {b + ".3"}},
           Case{3, {b + ".1", b + ".2", b + ".3"}},
       }) {
    SCOPED_TRACE(c.max_backups);
    // Emptied between cases so each case starts with no backups; the previous case's writer was
    // destroyed at the end of its iteration.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    auto w = Open({.MaxSize = 1, .MaxBackups = c.max_backups});
    for (int i = 0; i < 5; ++i) Put(*w, "z");
    std::set<std::string> left;
    for (const auto& [name, content] : Files()) {
      if (name != "agent_7.log") left.insert(name);
    }
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(LogFileTest, ContinuesNumberingOfBackupsOnDiskAndIgnoresLookAlikes) {
  // Each of these must survive rotation and pruning, because none matches "<path>.DDDDDDDD.DDDD"
  // with an optional decimal index that fits in an int.
  const std::vector<std::string> strangers = {
      "agent_7.log.20261212.1503.abc",   // letters after the last dot
      "agent_7.log.20261212.150a",       // matches the wildcard only
      "agent_7.log.20261212.1503x",      // trailing junk
      "agent_7.log.20261212.1503.",      // empty index
      "agent_7.log.20261212.1503.99999999999",  // index beyond int
      "agent_7.logx.20261212.1503",      // other file's backup
  };
  for (const auto& s : strangers) WriteFile(dir_ / s, "s");
  // Three genuine backups, listed newest first by timestamp and then by index: .1503.4, the bare
  // .1503, then .1502.9.
  WriteFile(dir_ / "agent_7.log.20261212.1502.9", "old");
  WriteFile(dir_ / "agent_7.log.20261212.1503.4", "mid");
  WriteFile(dir_ / "agent_7.log.20261212.1503", "first");

  EXPECT_EQ(backups(path_), (std::vector<backupInfo>{
                                {"20261212.1503", 4}, {"20261212.1503", 0}, {"20261212.1502", 9}}));

  // At the second Put, the rotation takes index 5, one past the highest index on disk for this
  // minute, and pruning keeps the two newest, 5 and 4.
  auto w = Open({.MaxSize = 1, .MaxBackups = 2});
  Put(*w, "a");
  Put(*w, "b");  // rotates: keeps the newest one on disk and adds index 5
  auto files = Files();
  for (const auto& s : strangers) EXPECT_EQ(files.count(s), 1u) << s;
  EXPECT_EQ(files.count("agent_7.log.20261212.1503.4"), 1u);
  EXPECT_EQ(files["agent_7.log.20261212.1503.5"], "a");
  // The older genuine backups are pruned, while the look-alikes checked above stay.
  EXPECT_EQ(files.count("agent_7.log.20261212.1503"), 0u);
  EXPECT_EQ(files.count("agent_7.log.20261212.1502.9"), 0u);
}

TEST_F(LogFileTest, ReopensWhenTheFileIsRemovedMovedOrClosed) {
  auto w = Open({});
  Put(*w, "a");
  fs::remove(path_);
  // The file is gone from the name, so this write creates a fresh file that holds only "b".
  Put(*w, "b");
  EXPECT_EQ(ReadFile(path_), "b");

  // Moved away and replaced by another file: lines follow the name.
  fs::rename(path_, dir_ / "moved");
  WriteFile(path_, "z");
  // The existing "z" stays and the write follows the name into the replacement; the renamed file
  // keeps only "b".
  Put(*w, "c");
  EXPECT_EQ(ReadFile(path_), "zc");
  EXPECT_EQ(ReadFile(dir_ / "moved"), "b");

  ASSERT_TRUE(w->Close());
  // After Close, the next Write opens the file again and appends.
  Put(*w, "d");
  EXPECT_EQ(ReadFile(path_), "zcd");
}

TEST_F(LogFileTest, OpenFailuresAreReturned) {
  // The parent directory does not exist, so New returns the open error, whose text names the path.
  auto missing = New((dir_ / "no" / "such.log").string(), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), ::testing::HasSubstr("no/such.log"));

  // A symbolic link at the log path is refused rather than followed.
  WriteFile(dir_ / "target", "");
  fs::create_symlink(dir_ / "target", path_);
  // The link's target exists, yet New still fails because of O_NOFOLLOW.
  EXPECT_FALSE(New(path_, {}).has_value());
}

TEST(BackupNameTest, Forms) {
  EXPECT_EQ(backupName("/d/a.log", {"20261212.1503", 0}), "/d/a.log.20261212.1503");
  // Index 0 omits the suffix, and any other index is appended after a dot.
  EXPECT_EQ(backupName("/d/a.log", {"20261212.1503", 12}), "/d/a.log.20261212.1503.12");
  EXPECT_EQ(backupTimestamp(At(kNow)), kTs);
  EXPECT_EQ(backupTimestamp(At(0)), "19700101.0000");
}

}  // namespace
}  // namespace bw::log::logfile
