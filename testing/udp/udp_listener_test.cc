#include "testing/udp/udp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using bw::testing::udp::Listener;

void sendTo(uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(UdpListener, KeepsDatagramsInOrderWithTheirBoundaries) {
  Listener l;
  ASSERT_NE(l.Port(), 0);
  EXPECT_EQ(l.Address(), "127.0.0.1:" + std::to_string(l.Port()));
  auto before = std::chrono::system_clock::now();
  sendTo(l.Port(), "one");
  sendTo(l.Port(), "");
  sendTo(l.Port(), std::string(1000, 'x'));
  ASSERT_TRUE(l.WaitFor(3, 10s));
  auto first = l.Receive(0s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "one");
  EXPECT_GE(first->at, before);
  auto rest = l.TakeAll();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].bytes, "");
  EXPECT_EQ(rest[1].bytes, std::string(1000, 'x'));
  EXPECT_FALSE(l.Receive(10ms));
}

}  // namespace
