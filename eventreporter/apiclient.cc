/*
 * Adapts the API client's events service to the reporter's EventClient interface: the returned
 * object shares ownership of the client and turns a reply carrying an error into a failed Status.
 */
#include "eventreporter/apiclient.h"

#include <utility>

namespace bw::eventreporter {
namespace {

class apiEventClient final : public EventClient {
 public:
  explicit apiEventClient(std::shared_ptr<api_client::Client> c) : c_(std::move(c)) {}
  Status Create(api_client::Event& event) override {
    api_client::Reply r = c_->Events.Create(event);
    // The reply's error is passed on unchanged as the Status error.
    if (r.error) return Fail(*r.error);
    return Ok();
  }

 private:
  std::shared_ptr<api_client::Client> c_;
};

}  // namespace

std::unique_ptr<EventClient> NewAPIEventClient(std::shared_ptr<api_client::Client> client) {
  return std::make_unique<apiEventClient>(std::move(client));
}

}  // namespace bw::eventreporter
