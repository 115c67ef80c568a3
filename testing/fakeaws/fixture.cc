/*
 * Starts one fake server per test, registers the fixture's key pair on it, and builds the
 * environment map a client needs to reach it.
 */
#include "testing/fakeaws/fixture.h"

#include <utility>

namespace bw::testing::fakeaws {

void FakeAWSTest::SetUp() {
  auto s = Server::Start();
  ASSERT_TRUE(s) << s.error().Text();
  fake = std::move(*s);
  fake->AddKey(kKey, kSecret);
}

std::map<std::string, std::string> FakeAWSTest::Vars(std::map<std::string, std::string> more,
                                                     std::string_view endpointVariable) const {
  // emplace leaves an existing key alone, so any of these already set in more keeps its value.
  more.emplace(std::string(endpointVariable), fake->URL());
  more.emplace("AWS_EC2_METADATA_DISABLED", "true");
  more.emplace("HOME", "/nonexistent");
  return more;
}

}  // namespace bw::testing::fakeaws
