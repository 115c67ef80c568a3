/*
 * Tests the environment helpers: the fallback order of the file paths and the profile name, the
 * rules of INI parsing, and the not-found sentinel.
 */
#include "awsapi/env.h"

#include <gtest/gtest.h>

namespace bw::awsapi {
namespace {

TEST(Env, PathsAndProfile) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string creds, config, profile;
  };
  // In the last case HOME and AWS_PROFILE are set to empty strings, which count as unset, so there
  // are no paths and the profile is "default".
  const Case cases[] = {
      {{}, "", "", "default"},
      {{{"HOME", "/h"}}, "/h/.aws/credentials", "/h/.aws/config", "default"},
      {{{"USERPROFILE", "/u"}, {"AWS_DEFAULT_PROFILE", "p2"}}, "/u/.aws/credentials", "/u/.aws/config", "p2"},
      {{{"HOME", "/h"},
        {"AWS_SHARED_CREDENTIALS_FILE", "/c"},
        {"AWS_CONFIG_FILE", "/f"},
        {"AWS_PROFILE", "p1"},
        {"AWS_DEFAULT_PROFILE", "p2"}},
       "/c",
       "/f",
       "p1"},
      {{{"HOME", ""}, {"AWS_PROFILE", ""}}, "", "", "default"},
  };
  for (const auto& c : cases) {
    Getenv env = FixedEnv(c.vars);
    EXPECT_EQ(SharedCredentialsPath(env), c.creds);
    EXPECT_EQ(SharedConfigPath(env), c.config);
    EXPECT_EQ(ProfileName(env), c.profile);
  }
}

TEST(Env, IniSectionsKeysAndComments) {
  // The key before any section, the comment lines, and the keys after the unclosed "[broken"
  // header are all dropped, which leaves two sections. The CR is trimmed and the mixed-case key is
  // lower-cased.
  IniFile f = ParseIni(
      "key_before = ignored\n"
      "# comment\n"
      "[default]\r\n"
      "AWS_Access_Key_ID = AKID \n"
      "; another\n"
      "aws_secret_access_key=a=b\n"
      "[profile prod]\n"
      "region = eu-west-1\n"
      "[broken\n"
      "x = y\n");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f["default"]["aws_access_key_id"], "AKID");
  EXPECT_EQ(f["default"]["aws_secret_access_key"], "a=b");
  EXPECT_EQ(f["profile prod"]["region"], "eu-west-1");
}

TEST(Env, MissingFileIsNotFound) {
  auto r = ReadIniFile("/nonexistent/dir/credentials");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNotFound));
}

}  // namespace
}  // namespace bw::awsapi
