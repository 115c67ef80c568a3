/*
 * Adapts the API client's hosts service to the VariablesClient interface: ReportVariables forwards
 * to Hosts.ReportVariables and copies the reply's error, plus the status code and status text when
 * a response came back.
 */
#include "common/sendstuff/apiclient.h"

#include <utility>

namespace bw::common::sendstuff {
namespace {

class apiVariablesClient final : public VariablesClient {
 public:
  explicit apiVariablesClient(std::shared_ptr<api_client::Client> c) : c_(std::move(c)) {}
  VarsReply ReportVariables(uint64_t hostID, const Variables& vars) override {
    api_client::Reply r = c_->Hosts.ReportVariables(hostID, vars);
    VarsReply out;
    out.error = std::move(r.error);
    // Without a response, statusCode and status keep VarsReply's defaults.
    if (r.response) {
      out.statusCode = r.response->status_code;
      out.status = r.response->status;
    }
    return out;
  }

 private:
  std::shared_ptr<api_client::Client> c_;
};

}  // namespace

std::unique_ptr<VariablesClient> NewAPIVariablesClient(std::shared_ptr<api_client::Client> client) {
  return std::make_unique<apiVariablesClient>(std::move(client));
}

}  // namespace bw::common::sendstuff
