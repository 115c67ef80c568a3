/*
 * Exercises the single-instance lock on real files, each test in a fresh temporary directory of
 * its own. It covers the directories and lock file the call creates and their modes, refusal of a
 * second lock and acceptance of a file left behind. It also covers refusal of names and paths that
 * are not plain regular files, the raw flock helper, and the fatal exit when the lock directory
 * cannot be made.
 */
#include "sys/locking/locking.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "log/logtest/logtest.h"

namespace bw::sys::locking {
namespace {

namespace fs = std::filesystem;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep this directory apart from other runs and other tests;
    // anything an earlier run left there is removed first.
    root_ = fs::temp_directory_path() /
            ("bw-locking-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // With umask 022, kDirMode 0755 and kFileMode 0400 come out unchanged, so the mode checks do
    // not depend on the umask the test was started with.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(root_);
  }

  static unsigned modeOf(const fs::path& p) {
    struct stat st {};
    // lstat reports a symbolic link itself rather than its target; only the permission bits are
    // kept for comparison.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path root_;
  mode_t old_umask_ = 0;
};

TEST_F(LockTest, CreatesDirectoriesAndAReadOnlyFileAndHoldsTheLock) {
  const fs::path dir = root_ / "var" / "lock" / "brindlewick";
  ASSERT_TRUE(LockProcess(dir.string(), "bw-mysql-metrics_42"));
  EXPECT_EQ(modeOf(root_ / "var"), 0755u);
  EXPECT_EQ(modeOf(dir), 0755u);
  EXPECT_EQ(modeOf(dir / "bw-mysql-metrics_42"), 0400u);

  // A second open file on the same name cannot have it, in this process as
  // in any other.
  auto again = LockProcess(dir.string(), "bw-mysql-metrics_42");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kCannotLockFile));
  EXPECT_EQ(again.error().Text(), "Cannot lock file");

  // Another host identifier is another lock.
  EXPECT_TRUE(LockProcess(dir.string() + "/", "bw-mysql-metrics_43"));
}

TEST_F(LockTest, AFileLeftBehindDoesNotBlock) {
  const fs::path file = root_ / "agent_1";
  // The file already exists with content and mode 0400; the lock file is opened read-only, so read
  // permission is enough to open and lock it.
  std::ofstream(file) << "stale";
  fs::permissions(file, fs::perms::owner_read);
  EXPECT_TRUE(LockProcess(root_.string(), "agent_1"));
  EXPECT_EQ(modeOf(file), 0400u);  // an existing file keeps its mode
}

TEST_F(LockTest, RefusesWhatIsNotAPlainFileName) {
  // A symbolic link at the path (dangling or not) is not followed, so it can
  // neither create nor lock a file elsewhere.
  const fs::path target = root_ / "elsewhere";
  fs::create_symlink(target, root_ / "dangling");
  std::ofstream(root_ / "real") << "";
  fs::create_symlink(root_ / "real", root_ / "link");
  // O_NONBLOCK lets the FIFO open without waiting for a writer; it is then refused by the
  // regular-file check, which gives the different message below.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_directories(root_ / "sub");

  struct Case {
    std::string name;
    std::string error;  // substring
  } cases[] = {
      {"dangling", "open " + (root_ / "dangling").string() + ": "},
      {"link", "open " + (root_ / "link").string() + ": "},
      {"fifo", "not a regular file"},
      {"sub", "open " + (root_ / "sub").string() + ": "},
      {"", "invalid lock file name \"\""},
      {"..", "invalid lock file name \"..\""},
      {"../escape", "invalid lock file name \"../escape\""},
  };
  for (const auto& c : cases) {
    auto st = LockProcess(root_.string(), c.name);
    ASSERT_FALSE(st) << c.name;
    // None of these reaches the lock, so none may be mistaken for another instance running.
    EXPECT_FALSE(st.error().Is(kCannotLockFile)) << c.name;
    EXPECT_THAT(st.error().Text(), ::testing::HasSubstr(c.error)) << c.name;
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(root_.parent_path() / "escape"));
}

TEST_F(LockTest, LockFileNoBlockRefusesAHeldFile) {
  const std::string path = (root_ / "f").string();
  const int a = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  const int b = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(LockFile_NoBlock(a));
  // Locking again through the descriptor that holds the lock keeps it; b is a separate open of the
  // same file, so its request conflicts.
  EXPECT_TRUE(LockFile_NoBlock(a));  // the holder may ask again
  auto st = LockFile_NoBlock(b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCannotLockFile));
  ::close(a);  // the lock goes with the open file ...
  EXPECT_TRUE(LockFile_NoBlock(b));  // ... and the file stays usable
  ::close(b);
}

TEST_F(LockTest, DirectoryThatCannotBeMadeIsFatal) {
  std::ofstream(root_ / "plain") << "";
  const std::string dir = (root_ / "plain" / "locks").string();

  auto sink = std::make_shared<log::logtest::CaptureSink>();
  log::logtest::SinkScope logs(sink);
  // plain is a regular file, so making plain/locks fails at plain itself: the message names plain,
  // not dir, with the ENOTDIR text.
  EXPECT_EQ(log::logtest::ExitStatusOf([&] { (void)LockProcess(dir, "agent_1"); }), 1);
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_THAT(sink->Lines()[0],
              ::testing::HasSubstr("[FATAL] pid[" + std::to_string(::getpid()) +
                                   "] error creating locking directory (" + dir + "): mkdir " +
                                   (root_ / "plain").string() + ": Not a directory\n"));
}

}  // namespace
}  // namespace bw::sys::locking
