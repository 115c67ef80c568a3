#pragma once
// Transports to the local aggregator agent.
//
//   auto c = aggregator::NewClient("auto", "127.0.0.1:8034");
//   if (!c) ...;                        // resolve or socket failure
//   auto n = (*c)->Write(message);      // one datagram per Write
//   (*c)->Close();
//
// Clients are made and used by one sender task; none of them is safe for
// concurrent use unless it says so.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace bw::core::aggregator {

// The one value every refusal of a local (file-system) socket address
// carries on this platform; the address chooser recognises it by identity
// and skips the address at once instead of retrying it.
inline constexpr errors::Sentinel kSocketTypeNotSupported{"socket type not supported by OS"};

// What a failed Write reports: the bytes that did leave (0 for a datagram
// that was not sent) and why.
struct WriteError {
  size_t written = 0;
  Error error;
};

// What WriteBatch reports: how many messages, from the first, went out
// whole; when that is fewer than all, the result of the message that ended
// the batch (an error, or a count short of its size).
struct BatchOutcome {
  size_t whole = 0;
  tl::expected<size_t, WriteError> last = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // Releases the transport. Later writes fail.
  virtual Status Close() = 0;
  // True when each Write travels as one message (a datagram).
  virtual bool IsPacketOriented() const = 0;
  // Drops the transport's connection after a failed write, where it has one.
  virtual void Reset() = 0;
  // Sends the bytes as one message (packet-oriented clients) or onto the
  // stream. The count is the number of bytes written; a short write is not
  // an error by itself, the caller compares the count.
  virtual tl::expected<size_t, WriteError> Write(std::span<const std::byte> bytes) = 0;

  tl::expected<size_t, WriteError> Write(std::string_view bytes) {
    return Write(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
  }
  // Writes each message as Write would, in order, stopping at the first one
  // that fails or goes short. Transports that can hand many messages to
  // the system at once do (the UDP client: one sendmmsg for up to
  // kMaxBatchMessages); the others write them one by one.
  virtual BatchOutcome WriteBatch(std::span<const std::span<const std::byte>> messages);
};

// The most messages one WriteBatch hands to the system in one call.
inline constexpr size_t kMaxBatchMessages = 256;

// A datagram client on network "udp", "udp4" or "udp6": an unconnected
// socket bound to an ephemeral port on any interface, sending every Write as
// one datagram to the resolved "host:port" address. Fails when the address
// does not parse or resolve for that network, or the socket cannot be opened.
// Resolution of a host name may block for as long as the resolver takes.
Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address);

// The local stream-socket client. Not offered on this platform: always fails
// with kSocketTypeNotSupported.
Result<std::unique_ptr<Client>> UnixClient(std::string_view address);

// The address that gives the test client.
inline constexpr std::string_view kTestClientAddress = "STA_test_dummy";

// Makes the client for a network and address:
//  - address kTestClientAddress, whatever the network: empties the capture
//    buffer and returns the test client, which appends each write to it
//    (plus one newline when the bytes are not empty and do not end with one);
//  - network "auto": "unix" when the address begins with '/', else "udp";
//  - "udp", "udp4", "udp6": UDPClient; "unix": UnixClient;
//  - any other network is a caller bug: throws std::invalid_argument
//    "unsupported network type: <network>".
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// What the test clients have written since the last NewClient of the test
// address. Any thread.
std::string TestClientCapture();

}  // namespace bw::core::aggregator
