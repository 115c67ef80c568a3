// Opening the query log: what may stand at its path.

#include "dbagent/query_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace bw::dbagent {
namespace {

class QueryLogOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(mkdtemp(dir_), nullptr); }
  void TearDown() override { std::system(("rm -rf " + std::string(dir_)).c_str()); }
  std::string path(const char* name) const { return std::string(dir_) + "/" + name; }

  char dir_[32] = "/tmp/querylogXXXXXX";
};

TEST_F(QueryLogOpenTest, AnExistingReadableFileIsNarrowedBeforeTheFirstRow) {
  const std::string p = path("old.csv");
  std::ofstream(p) << "earlier row\n";
  ASSERT_EQ(chmod(p.c_str(), 0644), 0);
  auto log = OpenQueryLog(p);
  ASSERT_TRUE(log) << log.error().Text();
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE((*log)->Write(std::chrono::system_clock::time_point{}, 7, "select ?", "select 1"));
  std::ifstream in(p);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "earlier row");  // appended, not truncated
}

TEST_F(QueryLogOpenTest, AFifoOrADirectoryIsRefusedWithoutBlocking) {
  const std::string fifo = path("fifo.csv");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto r = OpenQueryLog(fifo);  // no reader: would block for ever without O_NONBLOCK or fail with ENXIO
  EXPECT_FALSE(r);
  EXPECT_FALSE(OpenQueryLog(std::string(dir_)));
}

}  // namespace
}  // namespace bw::dbagent
