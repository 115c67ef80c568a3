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

// The rows go as samples would: a text that may carry a secret loses its
// literals, numbers and comment bodies; any other text is written whole.
TEST_F(QueryLogOpenTest, RowsHideTheSecretsOfTextsAsSamplesDo) {
  const std::string p = path("q.csv");
  auto log = OpenQueryLog(p);
  ASSERT_TRUE(log) << log.error().Text();
  struct Row {
    const char* digest;
    const char* text;
    const char* want;
  } rows[] = {
      {"alter user ? identified by ?", "ALTER USER 'bw'@'%' IDENTIFIED BY 'monitor-pw-canary'",
       "1970-01-01T00:00:00.000000000Z,1,alter user ? identified by ?,ALTER USER '<secret>'@'<secret>' IDENTIFIED BY "
       "'<secret>'"},
      {"update users set pin_pwd = ?", "UPDATE users SET pin_pwd = 77310042 /* pwd canary */",
       "1970-01-01T00:00:00.000000000Z,2,update users set pin_pwd = ?,UPDATE users SET pin_pwd = '<secret>' /* "
       "'<secret>' */"},
      {"select ? , ?", "SELECT 1, 'a,b' -- note",
       "1970-01-01T00:00:00.000000000Z,3,\"select ? , ?\",\"SELECT 1, 'a,b' -- note\""},
      // The words in any of their spellings.
      {"select ?", "SELECT 'c' /* x-api-key */",
       "1970-01-01T00:00:00.000000000Z,4,select ?,SELECT '<secret>' /* '<secret>' */"},
      {"set @privatekey = ?", "SET @privateKey = 'c'",
       "1970-01-01T00:00:00.000000000Z,5,set @privatekey = ?,SET @privateKey = '<secret>'"},
  };
  uint64_t id = 1;
  for (const Row& r : rows) ASSERT_TRUE((*log)->Write(std::chrono::system_clock::time_point{}, id++, r.digest, r.text));
  std::ifstream in(p);
  for (const Row& r : rows) {
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, r.want);
  }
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
