#pragma once
// In-memory connections and dialers for the proxy tests.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "netbase/conn.h"

namespace bw::xnet::proxy::testing {

// What a scripted connection saw; outlives the connection.
struct ScriptState {
  std::string replies;  // bytes the peer sends, read in order; then EOF
  std::size_t read_at = 0;
  std::string written;  // bytes the client wrote
  int closes = 0;
};

class ScriptConn final : public Conn {
 public:
  explicit ScriptConn(std::shared_ptr<ScriptState> s) : s_(std::move(s)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (s_->read_at >= s_->replies.size()) return Fail(errors::kEOF);
    std::size_t n = std::min(buf.size(), s_->replies.size() - s_->read_at);
    std::copy_n(s_->replies.data() + s_->read_at, n, buf.data());
    s_->read_at += n;
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    s_->written.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
  Status Close() override {
    ++s_->closes;
    return Ok();
  }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  Status SetDeadline(netbase::Deadline) override { return Ok(); }
  Status SetReadDeadline(netbase::Deadline) override { return Ok(); }
  Status SetWriteDeadline(netbase::Deadline) override { return Ok(); }

 private:
  std::shared_ptr<ScriptState> s_;
};

// Records its dials and answers each with a scripted connection (or fails
// with error when set).
class FakeDialer final : public Dialer {
 public:
  Result<ConnPtr> Dial(std::string_view network, std::string_view address) override {
    dials.emplace_back(std::string(network), std::string(address));
    if (!error.empty()) return Fail(error);
    return ConnPtr(std::make_unique<ScriptConn>(state));
  }
  std::vector<std::pair<std::string, std::string>> dials;
  std::shared_ptr<ScriptState> state = std::make_shared<ScriptState>();
  std::string error;
};

}  // namespace bw::xnet::proxy::testing
