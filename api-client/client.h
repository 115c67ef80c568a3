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
// Calls never retry and never log failures; each caller decides what a
// failure means. A call gives back the response (none when none arrived)
// and an error (none on success): transport failures, the time limit,
// refused redirects, status codes above 299, undecodable replies and reply
// bodies above the size limit are errors.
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

#include "api-client/records.h"
#include "errors/errors.h"
#include "httpc/httpc.h"
#include "log/format.h"

namespace bw::api_client {

// The API's version, the path segment after the base URL.
inline constexpr std::string_view apiVersion = "v2";
// This client's version, the end of its User-Agent.
inline constexpr std::string_view apiClientVersion = "v0.2.4";

// The hosted API; the option api-uri replaces it at start-up.
inline constexpr std::string_view kDefaultAPIBaseURL = "https://api.brindlewick.com/api";

// Every exchange, reading of the reply included, ends after this.
inline constexpr std::chrono::seconds kTimeLimit{60};
// Replies larger than this fail the call (the API's largest reply, the host
// list, stays far below it).
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;

// The credentials calls refuse an empty host type without sending anything.
inline constexpr errors::Sentinel errEmptyHostType{"empty host type"};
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

// The response of a call.
struct ApiResponse {
  int status_code = 0;
  std::string status;     // "200 OK"
  httpc::Headers headers;  // as received
};

// What a call gives back: a response, an error, or both (a status above 299,
// a refused redirect, a reply that does not decode).
struct Reply {
  std::optional<ApiResponse> response;  // none when no response arrived
  std::optional<Error> error;           // none on success

  // The status code, 0 without a response.
  int StatusCode() const { return response ? response->status_code : 0; }
};

// A reply with the decoded result (left empty when nothing was decoded).
template <typename T>
struct ReplyWith : Reply {
  T value{};
};

// Traffic counters: requests sent and compressed body bytes by API area.
struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;  // sum of bytes_by_area
  std::map<std::string, uint64_t> bytes_by_area;
  friend bool operator==(const Stats&, const Stats&) = default;
};

// One value of a host-list query parameter, written as plain text (numbers
// in decimal, booleans as true/false).
class ParamValue {
 public:
  ParamValue(std::string_view s) : text_(s) {}  // NOLINT: implicit on purpose
  ParamValue(const char* s) : text_(s) {}        // NOLINT
  ParamValue(const std::string& s) : text_(s) {}  // NOLINT
  template <typename T>
    requires std::is_integral_v<T>
  ParamValue(T v)  // NOLINT
      : text_(std::is_same_v<T, bool> ? (v ? "true" : "false") : std::to_string(v)) {}
  ParamValue(double v);  // NOLINT: shortest form
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};
using ListParams = std::map<std::string, ParamValue>;

using StringMap = std::map<std::string, std::string>;

// The properties records sent with HostsService::ModifyProperties.
struct HostDescription {
  std::string Description;  // {"Description": "..."}
};
struct HostTags {
  std::vector<std::string> Tags;  // {"Tags": [...]}
};

class Client;
namespace internal {
struct ClientCounters;
}  // namespace internal

class AgentsService {
 public:
  explicit AgentsService(Client& c) : client_(c) {}
  // POST /hosts/<id>/agents/<agent>/checkin
  Reply CheckIn(uint64_t host_id, std::string_view agent, const AgentStatus& status);
  // POST /hosts/<id>/agents/<agent>/features
  Reply PublishFeatures(uint64_t host_id, std::string_view agent,
                        const std::vector<AgentFeature>& features);
  // GET /hosts/<id>/agents/<agent>/config: option values by name.
  ReplyWith<StringMap> GetConfig(uint64_t host_id, std::string_view agent);
  // PUT /hosts/<id>/agents/<agent>/config/current?version=1 with a masked
  // copy of config: non-empty values of "secret-*" keys, of "api-token" and
  // of options flagged sensitive read "secret"; passwords inside the URLs of
  // "proxy-uri", "api-uri" and "security-gateway" read "xxxxx". The caller's
  // record is not changed.
  Reply ReportConfig(uint64_t host_id, std::string_view agent, const ConfigData& config);
  // POST /hosts/<id>/agents/<agent>/profiles/<kind>: the bytes as one base64
  // JSON string.
  Reply SendProfile(uint64_t host_id, std::string_view agent, std::string_view kind,
                    std::string_view profile);

 private:
  Client& client_;
};

class AssertsService {
 public:
  explicit AssertsService(Client& c) : client_(c) {}
  // POST /asserts/asserts
  Reply Create(const std::vector<Assert>& asserts);

 private:
  Client& client_;
};

class EventsService {
 public:
  explicit EventsService(Client& c) : client_(c) {}
  // POST /events. An empty Group is first set to "system" in *event.
  Reply Create(Event& event);

 private:
  Client& client_;
};

class HostsService {
 public:
  explicit HostsService(Client& c) : client_(c) {}
  // GET /hosts?<query>: every key of every map, a later map's value winning.
  ReplyWith<std::vector<Host>> List(const std::vector<ListParams>& params = {});
  // GET /hosts/<id>/credentials?type=<type>; errEmptyHostType for "".
  ReplyWith<StringMap> GetCredentials(uint64_t host_id, std::string_view host_type);
  // PUT /hosts/<id>/credentials?type=<type>; errEmptyHostType for "".
  Reply SetCredentials(uint64_t host_id, std::string_view host_type, const StringMap& credentials);
  // PUT /hosts/<id>
  Reply ModifyProperties(uint64_t host_id, const HostDescription& properties);
  Reply ModifyProperties(uint64_t host_id, const HostTags& properties);
  // PUT /hosts/<id>/variables
  Reply ReportVariables(uint64_t host_id, const StringMap& variables);
  // PUT /hosts/<id>/tags
  Reply ModifyTags(uint64_t host_id, const TagsPayload& tags);

 private:
  Client& client_;
};

class QueriesService {
 public:
  explicit QueriesService(Client& c) : client_(c) {}
  // PUT /queries
  Reply BulkCreate(const std::vector<Query>& queries);
  // POST /queries/samples
  Reply AddSamples(const std::vector<QuerySample>& samples);

 private:
  Client& client_;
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

// Decodes a reply body into the caller's destination; the body may hold
// more after the first JSON value.
using ResultDecoder = std::function<Status(std::string_view body)>;

class Client {
 public:
  // Prefer NewClient. The client adds its counters to the process-wide
  // registry read by the package-level GetStats (they stay there, so the
  // totals never shrink).
  Client(std::string token, ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  AgentsService Agents{*this};
  AssertsService Asserts{*this};
  EventsService Events{*this};
  HostsService Hosts{*this};
  MetricsService Metrics{*this};
  PingService Ping{*this};
  QueriesService Queries{*this};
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

  // The request routine under every service: method, path below the
  // version (starting with "/", possibly with a query part already), query
  // parameters, the JSON body (none: no body) and where the reply goes
  // (null: nowhere; a reply body then draws the warning).
  Reply makeRequest(std::string_view method, std::string_view path, const StringMap& query,
                    const std::optional<std::string>& body_json, const ResultDecoder& result);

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
