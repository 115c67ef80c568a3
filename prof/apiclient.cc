/*
 * Wraps a shared API client as a ProfileSender. Each SendProfile passes host, agent name, kind and
 * profile bytes to the agents service, and a reply carrying an error becomes a failed Status.
 */
#include "prof/apiclient.h"

#include <utility>

namespace bw::prof {
namespace {

class apiProfileSender final : public ProfileSender {
 public:
  explicit apiProfileSender(std::shared_ptr<api_client::Client> c) : c_(std::move(c)) {}
  Status SendProfile(uint64_t hostID, const std::string& agentName, const std::string& kind,
                     const std::string& profile) override {
    api_client::Reply r = c_->Agents.SendProfile(hostID, agentName, kind, profile);
    if (r.error) return Fail(*r.error);
    return Ok();
  }

 private:
  // Shared, so the sender keeps the client alive for as long as the sender lives.
  std::shared_ptr<api_client::Client> c_;
};

}  // namespace

std::unique_ptr<ProfileSender> NewAPIProfileSender(std::shared_ptr<api_client::Client> client) {
  return std::make_unique<apiProfileSender>(std::move(client));
}

}  // namespace bw::prof
