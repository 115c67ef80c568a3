/*
 * Checks how error numbers map to kinds, how Classify separates a missing-TLS failure from other
 * 2026 failures, that Make's text round-trips through ServerMessage, and the loopback host check
 * and validation of Config.
 */
#include "sqldb/errors.h"

#include <gtest/gtest.h>

#include "sqldb/config.h"

namespace bw::sqldb {
namespace {

// Includes a number from the upper server range (3159) and client numbers with no kind of their
// own (2059, 5001), which must fall to kOther.
TEST(ErrorKind, ClientNumbersMapToTheKindsCallersTest) {
  struct Case {
    int number;
    ErrorKind want;
  } cases[] = {
      {0, ErrorKind::kNone},           {1045, ErrorKind::kServer},        {1290, ErrorKind::kServer},
      {3159, ErrorKind::kServer},      {2002, ErrorKind::kRefused},       {2003, ErrorKind::kRefused},
      {2005, ErrorKind::kUnknownHost}, {2006, ErrorKind::kBadConnection}, {2013, ErrorKind::kBadConnection},
      {2055, ErrorKind::kBadConnection}, {2026, ErrorKind::kCertificate}, {2059, ErrorKind::kOther},
      {5001, ErrorKind::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOfNumber(c.number), c.want) << c.number;
}

TEST(ErrorKind, ClassifyTellsMissingTLSFromCertificateFailures) {
  // Both cases use number 2026; only the text decides between kNoTLS and kCertificate.
  EXPECT_EQ(Classify(internal::Make(2026, "HY000", "SSL is required, but the server does not support it")),
            ErrorKind::kNoTLS);
  EXPECT_EQ(Classify(internal::Make(2026, "HY000", "TLS/SSL error: unable to get local issuer certificate")),
            ErrorKind::kCertificate);
  EXPECT_EQ(Classify(Error(kCanceled)), ErrorKind::kCanceled);
  // An error made without a number has code 0, which KindOfNumber gives as kNone and Classify
  // turns into kOther.
  EXPECT_EQ(Classify(Error("made here")), ErrorKind::kOther);
  Error e = internal::Make(1045, "28000", "Access denied for user 'u'@'h' (using password: YES)");
  EXPECT_EQ(e.Code(), 1045);
  EXPECT_EQ(e.Text(), "Error 1045 (28000): Access denied for user 'u'@'h' (using password: YES)");
  EXPECT_TRUE(IsServerError(e));
  EXPECT_EQ(ServerMessage(e), "Access denied for user 'u'@'h' (using password: YES)");
  // An empty sqlstate gives the shorter "Error 1146: " prefix, which must be stripped as well.
  EXPECT_EQ(ServerMessage(internal::Make(1146, "", "Table 't' doesn't exist")), "Table 't' doesn't exist");
  EXPECT_EQ(ServerMessage(Error("made here")), "made here");
}

TEST(Config, LoopbackHostsAndSessionVariableNames) {
  for (std::string h : {"localhost", "127.0.0.1", "127.9.8.7", "::1"}) EXPECT_TRUE(IsLoopbackHost(h)) << h;
  // A name that only starts with "localhost", and an IPv6 address other than ::1, are not
  // loopback.
  for (std::string h : {"", "db1", "10.0.0.1", "::2", "localhost.example"}) EXPECT_FALSE(IsLoopbackHost(h)) << h;
  Config c;
  c.host = "127.0.0.1";
  c.session_vars = {{"wait_timeout", "300"}};
  EXPECT_TRUE(Validate(c));
  // A session variable name with more text after it fails validation.
  c.session_vars = {{"wait_timeout=1, sql_mode", "x"}};
  EXPECT_FALSE(Validate(c));
  c.session_vars = {};
  // A config with no host fails even when it has no session variables.
  c.host = "";
  EXPECT_FALSE(Validate(c));
}

}  // namespace
}  // namespace bw::sqldb
