#include "api-client/client.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <utility>

#include "api-client/client_internal.h"
#include "api-client/exchange.h"
#include "api-client/records_internal.h"
#include "api-client/records_json.h"
#include "log/log.h"
#include "netbase/url.h"
#include "text/number.h"
#include "text/quote.h"

namespace bw::api_client {

namespace internal {

// One client's traffic counters. They live in the registry as long as the
// process does, so the process totals never shrink when a client goes.
struct ClientCounters {
  mutable std::mutex mu;
  uint64_t requests = 0;                    // guarded by mu
  std::map<std::string, uint64_t> bytes;    // guarded by mu
};

}  // namespace internal

namespace {

constexpr int kCompressionLevel = Z_DEFAULT_COMPRESSION;

struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<internal::ClientCounters>> counters;  // guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: tasks may count until exit
  return *r;
}

struct BaseURLSlot {
  std::mutex mu;
  std::string url{kDefaultAPIBaseURL};  // guarded by mu
};

BaseURLSlot& baseURLSlot() {
  static BaseURLSlot* s = new BaseURLSlot;
  return *s;
}

class processLogger final : public Logger {
 public:
  void Warnf(std::string_view format, std::span<const log::Arg> args) const override {
    if (static_cast<int>(log::GetLevel()) < static_cast<int>(log::LogLevel::kWarn)) return;
    log::Warn(log::Sprintf(format, args));
  }
};

std::string hostPath(uint64_t host_id) { return "/hosts/" + std::to_string(host_id); }

std::string agentPath(uint64_t host_id, std::string_view agent) {
  return hostPath(host_id) + "/agents/" + std::string(agent);
}

template <typename T>
ResultDecoder decodeInto(T* out) {
  return [out](std::string_view body) { return FromJSON(body, out); };
}

template <typename T>
Result<ApiResponse> send(Client& c, const chan::Signal& stop, std::string_view method, const std::string& path,
                         const T& body) {
  return c.makeRequest(method, path, {}, ToJSON(body), nullptr, stop);
}

const std::string kEmptyObject = "{}";

// Never fires: the stop of the client's own services.
const chan::Signal& neverStops() {
  static const chan::Signal never;
  return never;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure helpers

namespace internal {

std::string formEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string buildQueryString(const StringMap& query) {
  std::string out;
  for (const auto& [k, v] : query) {  // std::map: ascending byte order
    out += out.empty() ? "?" : "&";
    out += formEncode(k);
    out += '=';
    out += formEncode(v);
  }
  return out;
}

std::string areaKey(std::string_view path) {
  if (path.size() > 1 && path.front() == '/') {
    std::string_view rest = path.substr(1);
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (!seg.empty()) return std::string(seg);
  }
  return "_";
}

std::string payloadExcerpt(std::string_view body, std::string_view secret) {
  // Masked while the excerpt is built: every mask shortens the text, so a
  // window cut from the body first could end inside a later, unmasked copy.
  std::string head;
  std::size_t i = 0;
  while (head.size() < kExcerptBytes && i < body.size()) {
    if (!secret.empty() && body.substr(i).starts_with(secret)) {
      head += "xxxxx";
      i += secret.size();
    } else {
      head += body[i++];
    }
  }
  if (head.size() > kExcerptBytes) head.resize(kExcerptBytes);
  for (char& c : head) {
    if (c < ' ' || c > '~') c = '.';
  }
  return head;
}

ConfigData maskConfig(const ConfigData& config) {
  ConfigData out = config;
  if (!out.Elems) return out;
  for (auto& [key, elem] : *out.Elems) {
    if (elem.Value.empty()) continue;
    if (key.starts_with("secret-") || key == "api-token" || elem.Sensitive) {
      elem.Value = "secret";
    } else if (key == "proxy-uri" || key == "api-uri" || key == "security-gateway") {
      elem.Value = netbase::RedactedURL(elem.Value);
    }
  }
  return out;
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Package-level values

void SetAPIBaseURL(std::string url) {
  auto& s = baseURLSlot();
  std::lock_guard lock(s.mu);
  s.url = std::move(url);
}

std::string APIBaseURL() {
  auto& s = baseURLSlot();
  std::lock_guard lock(s.mu);
  return s.url;
}

std::shared_ptr<const Logger> ProcessLogger() {
  static const auto logger = std::make_shared<const processLogger>();
  return logger;
}

// ---------------------------------------------------------------------------
// Services

namespace {

template <typename T>
Result<ApiResponseWith<T>> withValue(Result<ApiResponse> r, T value) {
  if (!r) return Fail(std::move(r.error()));
  ApiResponseWith<T> out;
  static_cast<ApiResponse&>(out) = std::move(*r);
  out.value = std::move(value);
  return out;
}

class httpAgents final : public AgentsService {
 public:
  httpAgents(Client& c, const chan::Signal& stop) : client_(c), stop_(stop) {}
  Result<ApiResponse> CheckIn(uint64_t host_id, std::string_view agent, const AgentStatus& status) override {
    return send(client_, stop_, "POST", agentPath(host_id, agent) + "/checkin", status);
  }
  Result<ApiResponse> PublishFeatures(uint64_t host_id, std::string_view agent,
                                      const std::vector<AgentFeature>& features) override {
    return send(client_, stop_, "POST", agentPath(host_id, agent) + "/features", features);
  }
  Result<ApiResponseWith<StringMap>> GetConfig(uint64_t host_id, std::string_view agent) override {
    StringMap value;
    auto r = client_.makeRequest("GET", agentPath(host_id, agent) + "/config", {}, kEmptyObject,
                                 decodeInto(&value), stop_);
    return withValue(std::move(r), std::move(value));
  }
  Result<ApiResponse> ReportConfig(uint64_t host_id, std::string_view agent, const ConfigData& config) override {
    StringMap dropped;
    return client_.makeRequest("PUT", agentPath(host_id, agent) + "/config/current?version=1", {},
                               ToJSON(internal::maskConfig(config)), decodeInto(&dropped), stop_);
  }
  Result<ApiResponse> SendProfile(uint64_t host_id, std::string_view agent, std::string_view kind,
                                  std::string_view profile) override {
    JSONWriter w;
    w.Bytes(profile);
    return client_.makeRequest("POST", agentPath(host_id, agent) + "/profiles/" + std::string(kind), {},
                               w.Take(), nullptr, stop_);
  }

 private:
  Client& client_;
  const chan::Signal& stop_;
};

class httpAsserts final : public AssertsService {
 public:
  httpAsserts(Client& c, const chan::Signal& stop) : client_(c), stop_(stop) {}
  Result<ApiResponse> Create(const std::vector<Assert>& asserts) override {
    return send(client_, stop_, "POST", "/asserts/asserts", asserts);
  }

 private:
  Client& client_;
  const chan::Signal& stop_;
};

class httpEvents final : public EventsService {
 public:
  httpEvents(Client& c, const chan::Signal& stop) : client_(c), stop_(stop) {}
  Result<ApiResponse> Create(Event& event) override {
    if (event.Group.empty()) event.Group = "system";
    return send(client_, stop_, "POST", "/events", event);
  }

 private:
  Client& client_;
  const chan::Signal& stop_;
};

class httpHosts final : public HostsService {
 public:
  httpHosts(Client& c, const chan::Signal& stop) : client_(c), stop_(stop) {}
  Result<ApiResponseWith<std::vector<Host>>> List(const std::vector<ListParams>& params) override {
    StringMap query;
    for (const auto& m : params) {
      for (const auto& [k, v] : m) query[k] = v.Text();
    }
    hostList list;
    auto r = client_.makeRequest("GET", "/hosts", query, kEmptyObject, decodeInto(&list), stop_);
    return withValue(std::move(r), list.Data ? std::move(*list.Data) : std::vector<Host>{});
  }
  Result<ApiResponseWith<StringMap>> GetCredentials(uint64_t host_id, std::string_view host_type) override {
    if (host_type.empty()) return Fail(errEmptyHostType);
    StringMap value;
    auto r = client_.makeRequest("GET", hostPath(host_id) + "/credentials?type=" + std::string(host_type), {},
                                 kEmptyObject, decodeInto(&value), stop_);
    return withValue(std::move(r), std::move(value));
  }
  Result<ApiResponse> SetCredentials(uint64_t host_id, std::string_view host_type,
                                     const StringMap& credentials) override {
    if (host_type.empty()) return Fail(errEmptyHostType);
    return send(client_, stop_, "PUT", hostPath(host_id) + "/credentials?type=" + std::string(host_type), credentials);
  }
  Result<ApiResponse> ModifyProperties(uint64_t host_id, const HostDescription& properties) override {
    JSONWriter w;
    w.BeginObject().Key("Description").String(properties.Description).EndObject();
    return client_.makeRequest("PUT", hostPath(host_id), {}, w.Take(), nullptr, stop_);
  }
  Result<ApiResponse> ModifyProperties(uint64_t host_id, const HostTags& properties) override {
    JSONWriter w;
    w.BeginObject().Key("Tags");
    Write(w, properties.Tags);
    w.EndObject();
    return client_.makeRequest("PUT", hostPath(host_id), {}, w.Take(), nullptr, stop_);
  }
  Result<ApiResponse> ReportVariables(uint64_t host_id, const StringMap& variables) override {
    return send(client_, stop_, "PUT", hostPath(host_id) + "/variables", variables);
  }
  Result<ApiResponse> ModifyTags(uint64_t host_id, const TagsPayload& tags) override {
    return send(client_, stop_, "PUT", hostPath(host_id) + "/tags", tags);
  }

 private:
  Client& client_;
  const chan::Signal& stop_;
};

class httpQueries final : public QueriesService {
 public:
  httpQueries(Client& c, const chan::Signal& stop) : client_(c), stop_(stop) {}
  Result<ApiResponse> BulkCreate(const std::vector<Query>& queries) override {
    return send(client_, stop_, "PUT", "/queries", queries);
  }
  Result<ApiResponse> AddSamples(const std::vector<QuerySample>& samples) override {
    return send(client_, stop_, "POST", "/queries/samples", samples);
  }

 private:
  Client& client_;
  const chan::Signal& stop_;
};

}  // namespace

namespace internal {

struct HTTPServices {
  HTTPServices(Client& c, const chan::Signal& stop)
      : agents(c, stop), asserts(c, stop), events(c, stop), hosts(c, stop), queries(c, stop) {}
  httpAgents agents;
  httpAsserts asserts;
  httpEvents events;
  httpHosts hosts;
  httpQueries queries;
};

}  // namespace internal

// ---------------------------------------------------------------------------
// Client

Client::Client(std::string token, ClientOptions options)
    : services_(std::make_unique<internal::HTTPServices>(*this, neverStops())),
      Agents(services_->agents),
      Asserts(services_->asserts),
      Events(services_->events),
      Hosts(services_->hosts),
      Queries(services_->queries),
      token_(std::move(token)),
      base_url_(options.base_url.empty() ? APIBaseURL() : std::move(options.base_url)),
      max_reply_bytes_(options.max_reply_bytes),
      http_(options.time_limit, httpc::Redirects::kRefuse, std::move(options.transport)),
      counters_(std::make_shared<internal::ClientCounters>()) {
  headers_ = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token_},
      {"User-Agent", std::string(kUserAgentFamily) + "-api-client/" + std::string(apiClientVersion)},
  };
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.counters.push_back(counters_);
}

Client::~Client() = default;

Services::Services(Client& client, const chan::Signal& stop)
    : impl_(std::make_unique<internal::HTTPServices>(client, stop)),
      Agents(impl_->agents),
      Asserts(impl_->asserts),
      Events(impl_->events),
      Hosts(impl_->hosts),
      Queries(impl_->queries) {}

Services::~Services() = default;

std::unique_ptr<Services> Client::WithStop(const chan::Signal& stop) {
  return std::make_unique<Services>(*this, stop);
}

Result<ApiResponse> Client::makeRequest(std::string_view method, std::string_view path, const StringMap& query,
                                        const std::optional<std::string>& body_json,
                                        const ResultDecoder& result) {
  return makeRequest(method, path, query, body_json, result, neverStops());
}

std::shared_ptr<Client> NewClient(std::string token, ClientOptions options) {
  return std::make_shared<Client>(std::move(token), std::move(options));
}

Stats Client::GetStats() const {
  Stats s;
  std::lock_guard lock(counters_->mu);
  s.requests = counters_->requests;
  s.bytes_by_area = counters_->bytes;
  for (const auto& [area, n] : s.bytes_by_area) s.bytes += n;
  return s;
}

Stats GetStats() {
  Stats total;
  auto& r = registry();
  std::lock_guard lock(r.mu);  // registry before counters, never the other way
  for (const auto& c : r.counters) {
    std::lock_guard counters_lock(c->mu);
    total.requests += c->requests;
    for (const auto& [area, n] : c->bytes) {
      total.bytes += n;
      total.bytes_by_area[area] += n;
    }
  }
  return total;
}

Result<ApiResponse> Client::makeRequest(std::string_view method, std::string_view path, const StringMap& query,
                                        const std::optional<std::string>& body_json,
                                        const ResultDecoder& result, const chan::Signal& stop) {
  if (read_only_ && method != "GET" && method != "HEAD") return ApiResponse{200, "200 OK", {}};

  JSONRequest req;
  req.method = method;
  req.url = base_url_ + "/" + std::string(apiVersion) + std::string(path) + internal::buildQueryString(query);
  req.headers = &headers_;
  req.body_json = &body_json;
  req.compression_level = kCompressionLevel;
  req.result = result ? &result : nullptr;
  req.max_reply_bytes = max_reply_bytes_;
  req.secret = token_;
  req.redirect_refused = &kRedirectNotFollowed;
  req.status_error = [](std::string_view status, uint64_t bytes) {
    return Error(std::string(kStatusErrorPrefix) + std::string(status) + " [sending " + std::to_string(bytes) +
                 " bytes]");
  };
  JSONExchange x = ExchangeJSON(http_, req, stop);
  if (!x.sent) return Fail(std::move(*x.error));

  if (!x.error && log_ && !x.unread_body.empty()) {
    const std::string excerpt = internal::payloadExcerpt(x.unread_body, token_);
    const std::string method_text(method);
    const std::string path_text(path);
    const std::size_t length = x.unread_body.size();
    const std::array<log::Arg, 4> args{log::Arg(method_text), log::Arg(path_text), log::Arg(length),
                                       log::Arg(excerpt)};
    log_->Warnf("%s %s unexpected payload[%d] %q", args);
  }

  {
    std::lock_guard lock(counters_->mu);
    counters_->requests++;
    if (x.bytes != 0) counters_->bytes[internal::areaKey(path)] += x.bytes;
  }
  if (x.error) return Fail(std::move(*x.error));
  return std::move(*x.response);
}

}  // namespace bw::api_client
