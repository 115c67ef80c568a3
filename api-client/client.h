#pragma once
// The client of the remote HTTPS API: the agent's only road to it.
//
// Every call becomes one JSON request against "<base URL>/v2<path>", with the
// bearer token and four more fixed headers, a gzip-compressed body (GETs
// included), no redirects followed and the whole exchange cut after 60 s.
// A reply is decoded from its first JSON value into the caller's record; a
// reply body nobody asked for is reported once as a warning ("unexpected
// payload"). With the dry-run switch on, every request whose method is not
// GET or HEAD returns a made-up "200 OK" without being sent. Requests and
// compressed bytes sent are counted per API area (the first path segment)
// for the agent's self-telemetry.
//
// The services are the interfaces of api-client/services.h, which callers
// code against. Calls never retry and never log failures; each caller
// decides what a failure means. A call gives back Result<ApiResponse>:
// transport failures, the time limit, refused redirects, status codes above
// 299, undecodable replies and reply bodies above the size limit are errors.
//
// Secrets: the token is only ever written into the Authorization header.
// Error texts from the HTTP layer have Authorization values and proxy
// passwords masked; texts made here never contain the token (it is masked
// should a reply echo it). The configuration report masks secret values
// (see AgentsService::ReportConfig).
//
// Threads: one client is shared by every task. The services may be called
// from any thread at once. SetReadOnly and SetLogger belong to start-up and
// must be called before the client is shared.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api-client/exchange.h"
#include "api-client/records.h"
#include "api-client/services.h"
#include "chan/signal.h"
#include "errors/errors.h"
#include "httpc/httpc.h"
#include "log/format.h"

namespace bw::api_client {

// The API's version, the path segment after the base URL.
inline constexpr std::string_view apiVersion = "v2";
// This client's version, the end of its User-Agent.
inline constexpr std::string_view apiClientVersion = "v0.2.4";

// The maker's name and the client family: the start of the User-Agent of
// this client and of its twin, the security-gateway client.
inline constexpr std::string_view kUserAgentFamily = "brindlewick-agent";

// The hosted API; the option api-uri replaces it at start-up.
inline constexpr std::string_view kDefaultAPIBaseURL = "https://api.brindlewick.com/api";

// Every exchange, reading of the reply included, ends after this.
inline constexpr std::chrono::seconds kTimeLimit{60};
// Replies larger than this fail the call (the API's largest reply, the host
// list, stays far below it).
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;

// The end of the error text of a refused redirect (the text starts with the
// method and the quoted URL).
inline constexpr errors::Sentinel kRedirectNotFollowed{"api-client does not follow HTTP redirects"};
// Neither response nor error came from the HTTP layer.
inline constexpr errors::Sentinel kNilResponse{"HTTP nil response"};

// The base URL new clients use when their options name none. Set once at
// start-up, before the client is created; safe from any thread.
void SetAPIBaseURL(std::string url);
std::string APIBaseURL();

// Receives the one warning the client writes.
class Logger {
 public:
  virtual ~Logger() = default;
  // format and args as in log::Sprintf; args do not outlive the call.
  virtual void Warnf(std::string_view format, std::span<const log::Arg> args) const = 0;
};

// A Logger writing through the process logger at level WARN.
std::shared_ptr<const Logger> ProcessLogger();

class Client;
namespace internal {
struct ClientCounters;
struct HTTPServices;
}  // namespace internal

// The five services of one client over HTTPS, their calls bound to one stop
// (see Client::WithStop).
class Services {
  std::unique_ptr<internal::HTTPServices> impl_;  // first: made before the references

 public:
  Services(Client& client, const chan::Signal& stop);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  AgentsService& Agents;
  AssertsService& Asserts;
  EventsService& Events;
  HostsService& Hosts;
  QueriesService& Queries;
};

// Areas of the API this agent never calls; the handles exist so the client
// offers the API's full set of services.
class MetricsService {
 public:
  explicit MetricsService(Client& c) : client_(c) {}
  Client& client() const { return client_; }

 private:
  Client& client_;
};
class PingService {
 public:
  explicit PingService(Client& c) : client_(c) {}
  Client& client() const { return client_; }

 private:
  Client& client_;
};
class InstallTokensService {
 public:
  explicit InstallTokensService(Client& c) : client_(c) {}
  Client& client() const { return client_; }

 private:
  Client& client_;
};

struct ClientOptions {
  // "" means APIBaseURL() at creation. Not trimmed: a trailing "/" gives
  // "//v2" in every URL.
  std::string base_url;
  // Whole-exchange limit; tests hand in a short one.
  httpc::Duration time_limit = kTimeLimit;
  // null: the process-wide transport, looked up at each request, so the
  // network set-up done after creation applies.
  std::shared_ptr<const httpc::Transport> transport;
  std::size_t max_reply_bytes = kMaxReplyBytes;
};

class Client {
  // First, so that it is made before the service references below.
  std::unique_ptr<internal::HTTPServices> services_;

 public:
  // Prefer NewClient. The client adds its counters to the process-wide
  // registry read by the package-level GetStats (they stay there, so the
  // totals never shrink).
  Client(std::string token, ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // The services over HTTPS, as the interfaces callers code against.
  AgentsService& Agents;
  AssertsService& Asserts;
  EventsService& Events;
  HostsService& Hosts;
  QueriesService& Queries;
  MetricsService Metrics{*this};
  PingService Ping{*this};
  InstallTokensService Tokens{*this};

  // The fixed request headers (Accept, Authorization, Cache-Control, Pragma,
  // User-Agent). Holds the token: never log it.
  const StringMap& Headers() const { return headers_; }
  const std::string& BaseURL() const { return base_url_; }

  // Start-up only: the dry-run switch, and where the warning goes (none:
  // not written).
  void SetReadOnly(bool read_only) { read_only_ = read_only; }
  bool ReadOnly() const { return read_only_; }
  void SetLogger(std::shared_ptr<const Logger> logger) { log_ = std::move(logger); }

  // This client's counters. Safe while requests run.
  Stats GetStats() const;

  // The services again, with every call ending as soon as stop fires (its
  // error then carries httpc::kCanceled): for a task whose API calls must
  // not hold up its shutdown. The client and stop must outlive them.
  std::unique_ptr<Services> WithStop(const chan::Signal& stop);

  // The request routine under every service: method, path below the
  // version (starting with "/", possibly with a query part already), query
  // parameters, the JSON body (none: no body), where the reply goes (null:
  // nowhere; a reply body then draws the warning) and the stop that ends the
  // exchange. A request is sent once: one that got no reply is an error.
  Result<ApiResponse> makeRequest(std::string_view method, std::string_view path, const StringMap& query,
                                  const std::optional<std::string>& body_json, const ResultDecoder& result);
  Result<ApiResponse> makeRequest(std::string_view method, std::string_view path, const StringMap& query,
                                  const std::optional<std::string>& body_json, const ResultDecoder& result,
                                  const chan::Signal& stop);

 private:
  std::string token_;
  StringMap headers_;
  std::string base_url_;
  std::size_t max_reply_bytes_;
  httpc::Client http_;
  bool read_only_ = false;
  std::shared_ptr<const Logger> log_;
  std::shared_ptr<internal::ClientCounters> counters_;
};

// A new client with the token and the fixed headers.
std::shared_ptr<Client> NewClient(std::string token, ClientOptions options = {});

// The counters of every client created in this process, summed. Safe from
// any thread while requests run.
Stats GetStats();

}  // namespace bw::api_client
