#pragma once
// The API's services as interfaces: the one seam between the agent and the
// remote API. Code that talks to the API takes the service it needs
// (`api_client::EventsService&`, ...); the program hands in the API client's
// (api-client/client.h, over HTTPS), tests hand in the one in-process fake
// (testing/fakeservices). Nothing here links the HTTP stack.
//
// Every call gives back Result<ApiResponse> (or Result<ApiResponseWith<T>>
// for calls that decode a reply): the response on success, an error for
// transport failures, the time limit, refused redirects, status codes above
// 299 (with Error::HTTPStatus) and replies that do not decode. A success can
// still carry a status
// other than 200 (201, 204, ...); callers that care compare it with 200.
// Calls never retry and never log failures; each caller decides what a
// failure means.
//
// Threads: implementations may be called from any thread at once.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api-client/records.h"
#include "errors/errors.h"

namespace bw::api_client {

// One header of a response, as received.
struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The response of a successful call.
struct ApiResponse {
  int status_code = 0;
  std::string status;  // "200 OK"
  Headers headers;     // as received, in order
};

// The response of a successful call with the reply's decoded value (left
// empty when the reply had none).
template <typename T>
struct ApiResponseWith : ApiResponse {
  T value{};
};

using StringMap = std::map<std::string, std::string>;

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

// The properties records sent with HostsService::ModifyProperties.
struct HostDescription {
  std::string Description;  // {"Description": "..."}
};
struct HostTags {
  std::vector<std::string> Tags;  // {"Tags": [...]}
};

// The start of the error text of a reply whose status code is above 299:
// "HTTP Status Code: 404 Not Found [sending 10 bytes]". Such an error carries
// the status as HTTPStatus(), for callers whose next step depends on it.
inline constexpr std::string_view kStatusErrorPrefix = "HTTP Status Code: ";

// The credentials calls refuse an empty host type without sending anything.
inline constexpr errors::Sentinel errEmptyHostType{"empty host type"};

class AgentsService {
 public:
  virtual ~AgentsService() = default;
  // POST /hosts/<id>/agents/<agent>/checkin
  virtual Result<ApiResponse> CheckIn(uint64_t host_id, std::string_view agent, const AgentStatus& status) = 0;
  // POST /hosts/<id>/agents/<agent>/features
  virtual Result<ApiResponse> PublishFeatures(uint64_t host_id, std::string_view agent,
                                              const std::vector<AgentFeature>& features) = 0;
  // GET /hosts/<id>/agents/<agent>/config: option values by name.
  virtual Result<ApiResponseWith<StringMap>> GetConfig(uint64_t host_id, std::string_view agent) = 0;
  // PUT /hosts/<id>/agents/<agent>/config/current?version=1 with a masked
  // copy of config: non-empty values of "secret-*" keys, of "api-token" and
  // of options flagged sensitive read "secret"; passwords inside the URLs of
  // "proxy-uri", "api-uri" and "security-gateway" read "xxxxx". The caller's
  // record is not changed.
  virtual Result<ApiResponse> ReportConfig(uint64_t host_id, std::string_view agent, const ConfigData& config) = 0;
  // POST /hosts/<id>/agents/<agent>/profiles/<kind>: the bytes as one base64
  // JSON string.
  virtual Result<ApiResponse> SendProfile(uint64_t host_id, std::string_view agent, std::string_view kind,
                                          std::string_view profile) = 0;
};

class AssertsService {
 public:
  virtual ~AssertsService() = default;
  // POST /asserts/asserts
  virtual Result<ApiResponse> Create(const std::vector<Assert>& asserts) = 0;
};

class EventsService {
 public:
  virtual ~EventsService() = default;
  // POST /events. An empty Group is first set to "system" in *event.
  virtual Result<ApiResponse> Create(Event& event) = 0;
};

class HostsService {
 public:
  virtual ~HostsService() = default;
  // GET /hosts?<query>: every key of every map, a later map's value winning.
  virtual Result<ApiResponseWith<std::vector<Host>>> List(const std::vector<ListParams>& params = {}) = 0;
  // GET /hosts/<id>/credentials?type=<type>; errEmptyHostType for "".
  virtual Result<ApiResponseWith<StringMap>> GetCredentials(uint64_t host_id, std::string_view host_type) = 0;
  // PUT /hosts/<id>/credentials?type=<type>; errEmptyHostType for "".
  virtual Result<ApiResponse> SetCredentials(uint64_t host_id, std::string_view host_type,
                                             const StringMap& credentials) = 0;
  // PUT /hosts/<id>
  virtual Result<ApiResponse> ModifyProperties(uint64_t host_id, const HostDescription& properties) = 0;
  virtual Result<ApiResponse> ModifyProperties(uint64_t host_id, const HostTags& properties) = 0;
  // PUT /hosts/<id>/variables
  virtual Result<ApiResponse> ReportVariables(uint64_t host_id, const StringMap& variables) = 0;
  // PUT /hosts/<id>/tags
  virtual Result<ApiResponse> ModifyTags(uint64_t host_id, const TagsPayload& tags) = 0;
};

class QueriesService {
 public:
  virtual ~QueriesService() = default;
  // PUT /queries
  virtual Result<ApiResponse> BulkCreate(const std::vector<Query>& queries) = 0;
  // POST /queries/samples
  virtual Result<ApiResponse> AddSamples(const std::vector<QuerySample>& samples) = 0;
};

}  // namespace bw::api_client
