/*
 * Checks the signer against fixed expected values: a derived signing key, a full Authorization
 * header for a GET with a query, the headers added and signed when the credentials carry a session
 * token, and the canonical request's rules for paths, queries and repeated headers.
 */
#include "awsapi/sigv4.h"

#include <gtest/gtest.h>

namespace bw::awsapi {
namespace {

using internal::Hex;

// Builds a time point from Unix seconds.
clock::TimePoint at(std::int64_t unix_secs) { return clock::TimePoint(std::chrono::seconds(unix_secs)); }

constexpr char kExampleSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// The worked examples AWS publishes for Signature Version 4.
TEST(SigV4, SigningKeyOfThePublishedExample) {
  EXPECT_EQ(Hex(internal::SigningKey(kExampleSecret, "20120215", Scope{"us-east-1", "iam"})),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4, SignatureOfThePublishedListUsersExample) {
  SigningRequest req;
  req.method = "GET";
  req.host = "iam.amazonaws.com";
  req.path = "/";
  req.query = "Action=ListUsers&Version=2010-05-08";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  Credentials c{"AKIDEXAMPLE", kExampleSecret, "", false, {}, ""};
  // 2015-08-30T12:36:00Z
  httpc::Headers h = Sign(req, c, Scope{"us-east-1", "iam"}, at(1440938160));
  // With no session token Sign returns only the date and Authorization headers, in that order.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].name, "X-Amz-Date");
  EXPECT_EQ(h[0].value, "20150830T123600Z");
  EXPECT_EQ(h[1].name, "Authorization");
  EXPECT_EQ(h[1].value,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

// The token header is signed because Sign passes it to CanonicalRequest as an extra header; the
// test also checks that neither the token nor the secret text appears in the Authorization value.
TEST(SigV4, SessionTokenIsSentAndSignedButNeverInTheAuthorization) {
  SigningRequest req;
  req.host = "ssm.eu-west-1.amazonaws.com";
  req.body = "{}";
  Credentials c{"AKID", "secret-key-value", "session-token-value", true, {}, ""};
  httpc::Headers h = Sign(req, c, Scope{"eu-west-1", "ssm"}, at(1609459200));
  // Index 1 is the token because Sign places it between the date and Authorization.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[1].name, "X-Amz-Security-Token");
  EXPECT_EQ(h[1].value, "session-token-value");
  EXPECT_NE(h[2].value.find("SignedHeaders=host;x-amz-date;x-amz-security-token,"), std::string::npos);
  EXPECT_EQ(h[2].value.find("session-token-value"), std::string::npos);
  EXPECT_EQ(h[2].value.find("secret-key-value"), std::string::npos);
}

// One request covers a path with a space, a query with an escaped value, duplicate keys and
// unsorted order, and a header named twice in different cases with padded blanks.
TEST(SigV4, CanonicalRequestRules) {
  SigningRequest req;
  req.method = "POST";
  req.host = "h";
  req.path = "/a b/c";
  req.query = "b=2&a=%7e1&a=0";
  // Both names lower-case to x-multi, so the values merge in order into "one two,three".
  req.headers = {{"X-Multi", "  one   two "}, {"x-multi", "three"}};
  req.body = "";
  std::string signed_headers;
  std::string c = internal::CanonicalRequest(req, {}, &signed_headers);
  EXPECT_EQ(c,
            "POST\n/a%20b/c\na=0&a=~1&b=2\nhost:h\nx-multi:one two,three\n\nhost;x-multi\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(signed_headers, "host;x-multi");
}

}  // namespace
}  // namespace bw::awsapi
