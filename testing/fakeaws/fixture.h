#pragma once
// A test fixture around the fake AWS endpoint (test support; never shipped):
// the fake on loopback knowing one key pair, and the environment a session
// reads to reach it and nothing else.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/fakeaws/server.h"

namespace bw::testing::fakeaws {

class FakeAWSTest : public ::testing::Test {
 protected:
  static constexpr char kKey[] = "AKIDFAKE";
  static constexpr char kSecret[] = "fake-secret-key-0123456789";

  // Starts the fake and gives it kKey/kSecret. A fixture that sets up more
  // calls this first.
  void SetUp() override;

  // The environment that sends every service to the fake (or only the one
  // whose endpoint variable is given, e.g. AWS_ENDPOINT_URL_RDS), with no
  // metadata service and no home directory to read files from. A variable
  // in more wins over these.
  std::map<std::string, std::string> Vars(std::map<std::string, std::string> more = {},
                                          std::string_view endpointVariable = "AWS_ENDPOINT_URL") const;

  std::unique_ptr<Server> fake;
};

}  // namespace bw::testing::fakeaws
