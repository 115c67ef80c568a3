/*
 * Checks that sentinels match by address rather than text, that Wrap prefixes the text while
 * keeping sentinel, server code, service code and HTTP status, and that Result holds a value or an
 * Error.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>

namespace bw {
namespace {

// Same text as kEOF but a separate object, so Is must tell the two apart.
constexpr errors::Sentinel kOther{"EOF"};

Result<int> Parse(bool ok) {
  // Fail with a sentinel builds an Error that remembers it, so the caller can test Is(kEOF).
  if (!ok) return Fail(errors::kEOF);
  return 7;
}

TEST(Errors, SentinelsCompareByIdentityNotText) {
  Error e = errors::kEOF;
  EXPECT_TRUE(e.Is(errors::kEOF));
  EXPECT_FALSE(e.Is(kOther));  // same text, different condition
  EXPECT_FALSE(Error("EOF").Is(errors::kEOF));
}

TEST(Errors, WrapKeepsSentinelAndServerCode) {
  Error e = Error(errors::kEOF).Wrap("reading");
  EXPECT_EQ(e.Text(), "reading: EOF");
  EXPECT_TRUE(e.Is(errors::kEOF));
  Error s = Error("Access denied", 1045).Wrap("connect");
  EXPECT_EQ(s.Code(), 1045);
  EXPECT_EQ(s.Text(), "connect: Access denied");
  Error t = Error::WithServiceCode("Throttling: Rate exceeded", "Throttling").Wrap("list");
  EXPECT_EQ(t.ServiceCode(), "Throttling");
  EXPECT_EQ(t.Text(), "list: Throttling: Rate exceeded");
  // A service-code error leaves the server code and HTTP status at zero.
  EXPECT_EQ(t.Code(), 0);
  EXPECT_EQ(t.HTTPStatus(), 0);
  Error h = Error::WithHTTPStatus("HTTP Status Code: 404 Not Found", 404).Wrap("credentials");
  EXPECT_EQ(h.HTTPStatus(), 404);
  EXPECT_EQ(h.Text(), "credentials: HTTP Status Code: 404 Not Found");
}

TEST(Errors, ResultCarriesValueOrError) {
  EXPECT_EQ(*Parse(true), 7);
  auto r = Parse(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::kEOF));
}

}  // namespace
}  // namespace bw
