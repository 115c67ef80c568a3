#pragma once
// A stand-in for the security gateway on loopback (test support; never
// shipped), built on the fake API server under the gateway's "/v1".
//
//   auto gw = testing::fakegateway::Gateway::Start();
//   auto client = security_gateway::client::NewClient("", {.base_url = (*gw)->URL()});
//   ...
//   (*gw)->WaitForSamples(1, 5s);
//   EXPECT_EQ((*gw)->Samples()[0].Text, "SELECT 1");
//
// POST /v1/queries/samples reads the list of samples and answers one
// identifier per sample, "sg-1", "sg-2", ... counted over the gateway's
// life, unless SetShortAnswer asks for fewer. Requests of any other kind get
// the fake API's default replies (404 for unknown paths); Server() gives
// the underlying server for statuses, delays and the raw requests.
//
// All members may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "security-gateway/client/records.h"
#include "testing/fakeapi/server.h"

namespace bw::testing::fakegateway {

class Gateway {
 public:
  static Result<std::unique_ptr<Gateway>> Start(bool tls = false);

  // The gateway's URL, without the version: "http://127.0.0.1:<port>".
  std::string URL() const { return server_->BaseURL(); }
  fakeapi::Server& Server() { return *server_; }

  // Every sample received, in order.
  std::vector<security_gateway::client::QuerySample> Samples() const;
  // Waits until at least n samples were received; false on timeout.
  bool WaitForSamples(std::size_t n, std::chrono::nanoseconds timeout) const;
  // From now on every answer names `missing` identifiers fewer than samples.
  void SetShortAnswer(std::size_t missing);

 private:
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<security_gateway::client::QuerySample> samples;  // guarded by mu
    std::size_t next_id = 1;                                      // guarded by mu
    std::size_t missing = 0;                                      // guarded by mu
  };
  Gateway() = default;

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<fakeapi::Server> server_;
};

}  // namespace bw::testing::fakegateway
