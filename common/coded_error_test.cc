/*
 * Checks when NewCodedError keeps or drops a failure, and which text code getErrorTextCode reads
 * from each kind of argument ErrorArg accepts.
 */
#include "common/coded_error.h"

#include <gtest/gtest.h>

namespace bw::common {
namespace {

TEST(CodedErrorTest, NewCodedError) {
  EXPECT_FALSE(NewCodedError(std::nullopt, "Throttling"));
  EXPECT_FALSE(NewCodedError(Ok(), "Throttling"));

  // The code stays the same when the request id in the text changes.
  auto e = NewCodedError(Error("Throttling: rate exceeded, request 1f2e"), "Throttling");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->TextCode(), "Throttling");
  EXPECT_EQ(e->Text(), "Throttling: rate exceeded, request 1f2e");

  Status failed = Fail("denied");
  auto fromStatus = NewCodedError(failed, "AccessDenied");
  ASSERT_TRUE(fromStatus);
  EXPECT_EQ(fromStatus->TextCode(), "AccessDenied");

  // An empty code keeps the failure; its text stands in for the code.
  auto noCode = NewCodedError(Error(": odd"), "");
  ASSERT_TRUE(noCode);
  EXPECT_EQ(noCode->TextCode(), ": odd");
}

TEST(CodedErrorTest, GetErrorCode) {
  const simpleCodedError coded(Error("long text 1"), "E1");
  const Error plain("plain text");
  const Result<int> okResult = 5;
  const Result<int> badResult = Fail("bad result");

  // No error, a success status and a successful result all give empty text.
  EXPECT_EQ(getErrorTextCode(std::nullopt), "");
  EXPECT_EQ(getErrorTextCode(Ok()), "");
  EXPECT_EQ(getErrorTextCode(okResult), "");
  EXPECT_EQ(getErrorTextCode(plain), "plain text");
  EXPECT_EQ(getErrorTextCode(badResult), "bad result");
  EXPECT_EQ(getErrorTextCode(coded), "E1");
  EXPECT_EQ(getErrorTextCode(std::optional<simpleCodedError>(coded)), "E1");
  // Only NewCodedError replaces an empty code with the text; a coded error built directly keeps
  // its empty code.
  EXPECT_EQ(getErrorTextCode(simpleCodedError(Error("x"), "")), "") << "a coded error's own empty code";
}

}  // namespace
}  // namespace bw::common
