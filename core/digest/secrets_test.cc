/*
 * Checks MayCarrySecrets against texts that must and must not be flagged, and URLPasswords against
 * expected byte spans; each failing text is streamed into the failure message so the case that
 * broke is named.
 */
#include "core/digest/secrets.h"

#include <vector>

#include <gtest/gtest.h>

namespace bw::core::digest {
namespace {

TEST(MayCarrySecrets, WordsAnywhereInAnyCaseAndURLsWithAPassword) {
  const char* yes[] = {
      "ALTER USER u IDENTIFIED BY 'pw'",
      "select 1 /* PassWord */",
      "SELECT 'my passwd'",
      "UPDATE t SET user_pwd = 1",
      "UPDATE oauth SET client_secret = 'x'",
      "UPDATE mysql.user SET authentication_string = ''",
      "SELECT AES_ENCRYPT(a, b), x",
      "SELECT aes_decrypt(a, b)",
      "SELECT ENCODE(a, b)",
      "SELECT DECODE(a, b)",
      "SELECT KDF(a, b)",
      "-- identified\nSELECT 1",
      "CONNECTION='mysql://u:p@h/db/t'",
      "SELECT 1 # mysql://u:p@ss/w@h",
      "password",
  };
  for (const char* text : yes) EXPECT_TRUE(MayCarrySecrets(text)) << text;
  // Prefixes of the marker words, URLs with no ':' before the '@' or with an empty password, and
  // the empty text must all stay unflagged.
  const char* no[] = {
      "SELECT * FROM t WHERE id = 'x'",
      "SELECT 'http://example.com/a@b', 'https://example.com:8443/'",
      "SELECT 'mysql://u:@h'",
      "SELECT pass, pw, word, secre, identifie, kd FROM t",
      "SELECT 'a\\' FROM t",
      "passwor",
      "",
  };
  for (const char* text : no) EXPECT_FALSE(MayCarrySecrets(text)) << text;
}

TEST(URLPasswords, BetweenTheFirstColonAndTheLastAtOfEachURL) {
  struct Case {
    const char* text;
    std::vector<TextSpan> want;
  } cases[] = {
      {"'mysql://u:pw@h/db'", {{11, 13}}},
      {"a://u:p@ss/w@h b c://x:y@z", {{6, 12}, {23, 24}}},
      {"http://example.com/a@b", {}},
      {"x://u:@h", {}},
      {"://", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(URLPasswords(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace bw::core::digest
