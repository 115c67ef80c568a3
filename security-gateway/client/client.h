#pragma once
// The security-gateway client: a small twin of the API client that sends
// query sample texts and plans to the gateway service (by default on this
// machine) and gets back one identifier per sample.
//
// It speaks like the API client (api-client/client.h) — JSON bodies
// compressed with gzip, the same five fixed headers, redirects refused, the
// whole exchange cut after 60 s — with these differences: URLs are
// "<gateway URL>/v1<path>"; a refused redirect's error ends with
// "sg-client does not follow HTTP redirects"; a status above 299 gives
// "HTTP Status Code: <status text>"; nothing is counted; the dry-run switch
// never mutes it; a reply nobody asked for is read and dropped silently;
// and it logs nothing.
//
// Threads: the client and its service may be used from any thread at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "api-client/services.h"
#include "chan/signal.h"
#include "errors/errors.h"
#include "httpc/httpc.h"
#include "security-gateway/client/records.h"

namespace bw::security_gateway::client {

// The gateway's API version, the path segment after its URL.
inline constexpr std::string_view sgApiVersion = "v1";
// This client's version, the end of its User-Agent.
inline constexpr std::string_view sgClientVersion = "v0.1";
// The gateway's URL when none is configured.
inline constexpr std::string_view kDefaultSecurityGatewayURI = "https://127.0.0.1:1237";

inline constexpr errors::Sentinel kRedirectNotFollowed{"sg-client does not follow HTTP redirects"};

// The gateway URL new clients use (securityGatewayURI). Set once at
// start-up, before the client is created; safe from any thread.
void SetSecurityGatewayURI(std::string url);
std::string SecurityGatewayURI();

// The gateway's queries service: the one seam between the sample sender and
// the gateway. The program hands in the client's, tests a fake.
class QueriesService {
 public:
  virtual ~QueriesService() = default;
  // POST /queries/samples: the samples in order; the answer names one
  // identifier per sample.
  virtual Result<api_client::ApiResponseWith<SaveSamplesResponse>> SaveSamples(
      const std::vector<QuerySample>& samples) = 0;
};

struct ClientOptions {
  // "" means SecurityGatewayURI() at creation. Not trimmed.
  std::string base_url;
  httpc::Duration time_limit = api_client::kTimeLimit;
  // null: the process-wide transport, looked up at each request.
  std::shared_ptr<const httpc::Transport> transport;
  std::size_t max_reply_bytes = api_client::kMaxReplyBytes;
};

class Client {
  std::unique_ptr<QueriesService> queries_;  // first: made before the reference

 public:
  // Prefer NewClient.
  Client(std::string token, ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // The fixed request headers; the token is in Authorization: never log it.
  const api_client::StringMap& Headers() const { return headers_; }
  const std::string& BaseURL() const { return base_url_; }

  QueriesService& Queries;

  // The request routine: method, path below the version, the JSON body
  // (none: no body), where the reply goes (null: read and dropped) and the
  // stop that ends the exchange.
  Result<api_client::ApiResponse> makeRequest(std::string_view method, std::string_view path,
                                              const std::optional<std::string>& body_json,
                                              const api_client::ResultDecoder& result,
                                              const chan::Signal& stop);

 private:
  std::string token_;
  api_client::StringMap headers_;
  std::string base_url_;
  std::size_t max_reply_bytes_;
  httpc::Client http_;
};

// A new client with the token (the agent passes ""; Authorization then
// reads "Bearer ").
std::shared_ptr<Client> NewClient(std::string token, ClientOptions options = {});

}  // namespace bw::security_gateway::client
