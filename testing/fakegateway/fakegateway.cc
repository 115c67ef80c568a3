/*
 * Serves the fake gateway's sample endpoint on top of the fake API server. Start creates the
 * server under "/v1" and overrides POST /queries/samples with a handler that shares a State with
 * the Gateway. Under State's mutex, the handler stores every decoded sample, hands out identifiers
 * and wakes waiters. Samples, WaitForSamples and SetShortAnswer read or change that same State
 * under the same mutex.
 */
#include "testing/fakegateway/fakegateway.h"

#include <utility>

namespace bw::testing::fakegateway {

namespace sg = security_gateway::client;

Result<std::unique_ptr<Gateway>> Gateway::Start(bool tls) {
  fakeapi::Options o;
  o.tls = tls;
  o.prefix = "/v1";
  auto server = fakeapi::Server::Start(o);
  if (!server) return Fail(server.error());
  std::unique_ptr<Gateway> gw(new Gateway);
  gw->server_ = std::move(*server);
  // The lambda holds its own shared_ptr to State, so the state stays alive for as long as the
  // server keeps the handler.
  gw->server_->Override("POST", "/queries/samples",
                        [state = gw->state_](const fakeapi::Request& req, fakeapi::Reply& reply) {
                          std::vector<sg::QuerySample> got;
                          // A body that does not decode as a list of samples gets 400 with an
                          // empty body, and nothing is stored.
                          if (auto st = sg::FromJSON(req.body, &got); !st) {
                            reply.status = 400;
                            return;
                          }
                          sg::SaveSamplesResponse answer;
                          std::lock_guard lock(state->mu);
                          for (auto& s : got) {
                            // Only the first got.size() - missing samples get an identifier. With
                            // 3 samples and missing 1, the third check is 2+1<3, which is false,
                            // so two ids are returned; with missing >= got.size() none are. Every
                            // sample is still stored.
                            if (answer.SampleIds.size() + state->missing < got.size()) {
                              answer.SampleIds.push_back("sg-" + std::to_string(state->next_id++));
                            }
                            state->samples.push_back(std::move(s));
                          }
                          answer.Queued = static_cast<int64_t>(got.size());
                          // Notified after the samples are stored, so a waiter's predicate sees
                          // them.
                          state->cv.notify_all();
                          reply.body = sg::ToJSON(answer);
                        });
  return gw;
}

std::vector<sg::QuerySample> Gateway::Samples() const {
  std::lock_guard lock(state_->mu);
  return state_->samples;
}

bool Gateway::WaitForSamples(std::size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The predicate is checked before waiting and after every wakeup, so enough samples already
  // stored return true at once, and spurious wakeups are ignored.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->samples.size() >= n; });
}

void Gateway::SetShortAnswer(std::size_t missing) {
  std::lock_guard lock(state_->mu);
  state_->missing = missing;
}

}  // namespace bw::testing::fakegateway
