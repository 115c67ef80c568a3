/*
 * Implements the gateway client. It holds a process-wide base URL under a mutex, and a Client that
 * fixes its URL, headers and HTTP settings at construction. An HTTP-backed QueriesService turns
 * SaveSamples into a POST through Client::makeRequest. makeRequest fills one JSONRequest that
 * points at the client's members and the caller's arguments, passes it to ExchangeJSON, and
 * returns either its error or its response.
 */
#include "security-gateway/client/client.h"

#include <zlib.h>

#include <mutex>
#include <utility>

#include "api-client/exchange.h"

namespace bw::security_gateway::client {

namespace {

struct BaseURLSlot {
  std::mutex mu;
  std::string url{kDefaultSecurityGatewayURI};  // guarded by mu
};

BaseURLSlot& baseURLSlot() {
  static BaseURLSlot* s = new BaseURLSlot;  // never destroyed: read until exit
  return *s;
}

const chan::Signal& neverStops() {
  // No code here fires this signal, so a SaveSamples exchange is never cut short by a stop.
  static const chan::Signal never;
  return never;
}

class httpQueries final : public QueriesService {
 public:
  explicit httpQueries(Client& c) : client_(c) {}
  Result<api_client::ApiResponseWith<SaveSamplesResponse>> SaveSamples(
      const std::vector<QuerySample>& samples) override {
    SaveSamplesResponse answer;
    // The decoder writes into answer, which is used only after the request has succeeded.
    api_client::ResultDecoder decode = [&answer](std::string_view body) { return FromJSON(body, &answer); };
    auto r = client_.makeRequest("POST", "/queries/samples", ToJSON(samples), decode, neverStops());
    if (!r) return Fail(std::move(r.error()));
    api_client::ApiResponseWith<SaveSamplesResponse> out;
    // Copies the plain response into the base part of out, then attaches the decoded value.
    static_cast<api_client::ApiResponse&>(out) = std::move(*r);
    out.value = std::move(answer);
    return out;
  }

 private:
  Client& client_;
};

}  // namespace

void SetSecurityGatewayURI(std::string url) {
  auto& s = baseURLSlot();
  std::lock_guard lock(s.mu);
  s.url = std::move(url);
}

std::string SecurityGatewayURI() {
  auto& s = baseURLSlot();
  std::lock_guard lock(s.mu);
  return s.url;
}

Client::Client(std::string token, ClientOptions options)
    : queries_(std::make_unique<httpQueries>(*this)),
      Queries(*queries_),
      token_(std::move(token)),
      base_url_(options.base_url.empty() ? SecurityGatewayURI() : std::move(options.base_url)),
      max_reply_bytes_(options.max_reply_bytes),
      http_(options.time_limit, httpc::Redirects::kRefuse, std::move(options.transport)) {
  headers_ = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token_},
      {"User-Agent", std::string(api_client::kUserAgentFamily) + "-sg-client/" + std::string(sgClientVersion)},
  };
}

Client::~Client() = default;

Result<api_client::ApiResponse> Client::makeRequest(std::string_view method, std::string_view path,
                                                    const std::optional<std::string>& body_json,
                                                    const api_client::ResultDecoder& result,
                                                    const chan::Signal& stop) {
  api_client::JSONRequest req;
  req.method = method;
  // No slash is added before path; e.g. "/queries/samples" gives base_url + "/v1/queries/samples".
  req.url = base_url_ + "/" + std::string(sgApiVersion) + std::string(path);
  req.headers = &headers_;
  req.body_json = &body_json;
  req.compression_level = Z_DEFAULT_COMPRESSION;
  // An empty decoder becomes a null pointer, which the header describes as reading and dropping
  // the reply.
  req.result = result ? &result : nullptr;
  req.max_reply_bytes = max_reply_bytes_;
  req.secret = token_;
  req.redirect_refused = &kRedirectNotFollowed;
  // Only the status text goes into the error; the numeric status is ignored.
  req.status_error = [](std::string_view status, uint64_t) {
    return Error(std::string(api_client::kStatusErrorPrefix) + std::string(status));
  };
  api_client::JSONExchange x = api_client::ExchangeJSON(http_, req, stop);
  if (x.error) return Fail(std::move(*x.error));
  return std::move(*x.response);
}

std::shared_ptr<Client> NewClient(std::string token, ClientOptions options) {
  return std::make_shared<Client>(std::move(token), std::move(options));
}

}  // namespace bw::security_gateway::client
