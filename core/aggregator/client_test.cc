/*
 * Checks NewClient's choice of transport: local-socket addresses fail with the shared sentinel,
 * UDP addresses in each family give packet-oriented clients that send a zero-byte probe and refuse
 * writes after Close, malformed UDP addresses fail with other errors, an unknown network throws,
 * and the test address captures writes.
 */
#include "core/aggregator/client.h"

#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using bw::core::aggregator::kSocketTypeNotSupported;
using bw::core::aggregator::NewClient;
using bw::core::aggregator::TestClientCapture;
using ::testing::HasSubstr;

TEST(NewClient, LocalSocketAddressesAreRefusedWithTheSharedValue) {
  for (auto [network, address] : {std::pair{"auto", "/var/run/brindlewick/bw-aggregator/ipc.tyx"},
                                  std::pair{"unix", "relative.sock"}}) {
    auto c = NewClient(network, address);
    ASSERT_FALSE(c) << address;
    EXPECT_TRUE(c.error().Is(kSocketTypeNotSupported));
    EXPECT_EQ(c.error().Text(), "socket type not supported by OS");
  }
}

TEST(NewClient, UdpAddresses) {
  for (auto [network, address] : {std::pair{"auto", "127.0.0.1:8034"}, std::pair{"udp4", "127.0.0.1:1"},
                                  std::pair{"udp6", "[::1]:8034"}, std::pair{"udp", "localhost:8034"}}) {
    auto c = NewClient(network, address);
    ASSERT_TRUE(c) << network << " " << address << ": " << c.error().Text();
    EXPECT_TRUE((*c)->IsPacketOriented());
    // A zero-byte probe goes out even with nobody listening.
    auto n = (*c)->Write(std::string_view());
    ASSERT_TRUE(n) << n.error().error.Text();
    EXPECT_EQ(*n, 0u);
    EXPECT_TRUE((*c)->Close());
    // After Close fd_ is -1, so the write fails as a closed client.
    EXPECT_FALSE((*c)->Write(std::string_view("x")));
  }
  // A missing port, an empty port, a non-numeric port, an IPv6 host on udp4 and an empty address
  // all fail, none with the local-socket sentinel.
  for (auto [network, address] : {std::pair{"udp", "127.0.0.1"}, std::pair{"udp", "127.0.0.1:"},
                                  std::pair{"udp", "127.0.0.1:notaport"}, std::pair{"udp4", "[::1]:8034"},
                                  std::pair{"auto", ""}}) {
    auto c = NewClient(network, address);
    EXPECT_FALSE(c) << network << " " << address;
    if (!c) {
      EXPECT_FALSE(c.error().Is(kSocketTypeNotSupported));
    }
  }
}

TEST(NewClient, UnknownNetworkIsABug) {
  try {
    (void)NewClient("tcp", "127.0.0.1:8034");
    FAIL() << "no failure";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unsupported network type: tcp");
  }
}

TEST(NewClient, TheTestClientCapturesWritesEndingEachWithANewline) {
  auto c = NewClient("auto", "STA_test_dummy");
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->IsPacketOriented());
  EXPECT_EQ(*(*c)->Write(std::string_view("a b")), 3u);
  EXPECT_EQ(*(*c)->Write(std::string_view("c\n")), 2u);
  EXPECT_EQ(*(*c)->Write(std::string_view("")), 0u);
  // "a b" gained its newline, "c\n" already had one, and the empty write added nothing.
  EXPECT_EQ(TestClientCapture(), "a b\nc\n");
  // A new test client starts with an empty buffer, whatever the network.
  ASSERT_TRUE(NewClient("udp", "STA_test_dummy"));
  EXPECT_EQ(TestClientCapture(), "");
}

}  // namespace
