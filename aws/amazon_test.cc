/*
 * Table-driven tests for two functions from aws/amazon.h. CwToBWMetricName must turn CloudWatch
 * names into dotted snake_case agent names. ExamineEnvVars must summarise where credentials would
 * come from. Each ExamineEnvVars case gets a FixedEnv map and real directories under the test temp
 * dir, so the credentials-file branches run against a file that exists and one that does not.
 */
#include "aws/amazon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace bw::aws {
namespace {

// The cases pin the splitting rules. "IOPS" stays one word while "IOPs" and "IOsPS" split
// differently. A digit does not start a word ("Disk2Queue"). '%' is dropped. Spaces and runs of
// punctuation become at most one underscore and are trimmed at both ends. "%%" leaves an empty
// last part, so the result ends in a dot. An empty prefix or namespace adds no dot.
TEST(CwToBWMetricName, Examples) {
  struct Case {
    std::string prefix, ns, name, want;
  };
  const Case cases[] = {
      {"aws", "AWS/RDS", "CPUUtilization", "aws.aws_rds.cpu_utilization"},
      {"aws", "AWS/RDS", "ReadIOPS", "aws.aws_rds.read_iops"},
      {"aws", "AWS/RDS", "VolumeReadIOPs", "aws.aws_rds.volume_read_iops"},
      {"aws", "AWS/RDS", "DBLoad", "aws.aws_rds.db_load"},
      {"aws", "AWS/RDS", "EBSIOBalance%", "aws.aws_rds.ebsio_balance"},
      {"aws", "AWS/RDS", "Maximum Used Transaction IDs", "aws.aws_rds.maximum_used_transaction_ids"},
      {"aws", "AWS/RDS", "Disk2Queue", "aws.aws_rds.disk2queue"},
      {"aws.aws_rds_os.diskio", "", "readIOsPS", "aws.aws_rds_os.diskio.read_iosps"},
      {"aws.aws_rds_os.diskio", "", "writeKbPS", "aws.aws_rds_os.diskio.write_kb_ps"},
      {"aws.aws_rds_os.memory", "", "hugePagesFree", "aws.aws_rds_os.memory.huge_pages_free"},
      {"", "", "IOsPS", "i_os_ps"},
      {"aws", "AWS/RDS", "%%", "aws.aws_rds."},
      {"", "AWS/RDS", "--Free  Storage--", "aws_rds.free_storage"},
  };
  for (const auto& c : cases) {
    // Streaming the name makes a failing expectation say which case it was.
    EXPECT_EQ(CwToBWMetricName(c.prefix, c.ns, c.name), c.want) << c.name;
  }
}

TEST(ExamineEnvVars, KeysAndCredentialsFile) {
  // home holds .aws/credentials and empty_home does not, so every variable pointing at a directory
  // can be tried both ways.
  const std::string home = ::testing::TempDir() + "/aws-examine-home";
  const std::string empty_home = ::testing::TempDir() + "/aws-examine-empty";
  std::filesystem::create_directories(home + "/.aws");
  std::filesystem::create_directories(empty_home);
  // Only the file's existence matters here; its contents are never checked by the expectations.
  std::ofstream(home + "/.aws/credentials") << "[default]\n";
  const std::string creds = home + "/.aws/credentials";
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  // AWS_ACCESS_KEY counts as the key id, and a missing secret is named on its own.
  // AWS_SHARED_CREDENTIALS_FILE wins over HOME even when HOME has no file. With neither HOME nor
  // USERPROFILE set, the message ends in "creds file not found".
  const Case cases[] = {
      {{}, "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found"},
      {{{"AWS_ACCESS_KEY", "AKID"}}, "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set; creds file not found"},
      {{{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_KEY", "s3cr3t"}, {"HOME", home}},
       "AWS_*_KEY set; using HOME for " + creds},
      {{{"HOME", empty_home}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; HOME is " + empty_home + " but " + empty_home +
           "/.aws/credentials does not exist"},
      {{{"USERPROFILE", home}}, "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using USERPROFILE for " + creds},
      {{{"USERPROFILE", empty_home}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; USERPROFILE is " + empty_home + " but " + empty_home +
           "/.aws/credentials does not exist"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", creds}, {"HOME", empty_home}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using AWS_SHARED_CREDENTIALS_FILE = " + creds},
      {{{"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/c"}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; AWS_SHARED_CREDENTIALS_FILE /nonexistent/c does not exist"},
  };
  for (const auto& c : cases) {
    std::string got = ExamineEnvVars(awsapi::FixedEnv(c.vars));
    EXPECT_EQ(got, c.want);
    // Every message is also checked against the secret value used in the third case, so no case
    // may ever echo it.
    EXPECT_EQ(got.find("s3cr3t"), std::string::npos);
  }
}

}  // namespace
}  // namespace bw::aws
