#include "api-client/client.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <utility>

#include "api-client/client_internal.h"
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
constexpr std::string_view kUserAgentFamily = "brindlewick-agent";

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

// A request is refused before sending when its URL could not be sent as it
// stands: the agent name and host type are put into paths unescaped, and a
// blank or control byte there must not reach the wire.
Status checkURL(const std::string& url) {
  auto parsed = netbase::ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  const std::string quoted = "parse " + text::Quote(netbase::RedactedURL(url)) + ": ";
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Fail(quoted + "unsupported protocol scheme " + text::Quote(parsed->scheme));
  }
  if (parsed->host.empty()) return Fail(quoted + "no host in request URL");
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return Fail(quoted + "invalid character in URL");
  }
  return Ok();
}

std::string maskedText(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 5)) {
    text.replace(pos, secret.size(), "xxxxx");
  }
  return text;
}

// Errors made from reply content (status text, decoder messages quoting the
// body) could carry the token should the server echo it.
Error maskedError(const Error& e, std::string_view secret) {
  if (e.GetSentinel() != nullptr || secret.empty() || e.Text().find(secret) == std::string::npos) {
    return e;
  }
  return Error(maskedText(e.Text(), secret));
}

Error redirectError(const Error& e) {
  constexpr std::string_view kSuffix = ": redirect refused";
  std::string_view prefix = e.Text();
  if (prefix.ends_with(kSuffix)) prefix.remove_suffix(kSuffix.size());
  return Error(kRedirectNotFollowed).Wrap(prefix);
}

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

Result<std::string> gzip(std::string_view data, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: " + std::string(zs.msg != nullptr ? zs.msg : "cannot start compression"));
  }
  std::string out;
  std::array<unsigned char, 16384> buf;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t left = data.size();
  int flush = Z_NO_FLUSH;
  do {
    // avail_in is 32 bits wide; larger inputs go in slices.
    const std::size_t slice = std::min<std::size_t>(left, std::size_t{1} << 30);
    zs.next_in = const_cast<unsigned char*>(in);
    zs.avail_in = static_cast<uInt>(slice);
    in += slice;
    left -= slice;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      if (deflate(&zs, flush) == Z_STREAM_ERROR) {
        deflateEnd(&zs);
        return Fail("gzip: compression failed");
      }
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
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

  httpc::Request req;
  uint64_t bytes = 0;
  if (body_json) {
    auto packed = internal::gzip(*body_json, kCompressionLevel);
    if (!packed) return Fail(packed.error());
    req.body = std::move(*packed);
    bytes = req.body.size();
  }

  req.url = base_url_ + "/" + std::string(apiVersion) + std::string(path) +
            internal::buildQueryString(query);
  if (auto st = checkURL(req.url); !st) return Fail(st.error());
  req.method = std::string(method);
  for (const auto& [name, value] : headers_) req.headers.push_back({name, value});
  req.headers.push_back({"Content-Type", "application/json"});
  if (body_json) req.headers.push_back({"Content-Encoding", "gzip"});
  req.max_response_bytes = max_reply_bytes_;
  // The request carries exactly the headers above: no Accept-Encoding.
  req.accept_gzip = false;

  httpc::Reply hr = http_.Do(req, stop);

  std::optional<Error> failure;
  ApiResponse out;
  if (!hr.response) {
    failure = hr.error ? *hr.error : Error(kNilResponse);
  } else {
    httpc::Response& resp = *hr.response;
    if (hr.error) {
      failure = hr.error->Is(httpc::kRedirectRefused) ? redirectError(*hr.error) : *hr.error;
    }
    if (!failure && resp.status_code > 299) {
      failure = maskedError(Error(std::string(kStatusErrorPrefix) + resp.status + " [sending " +
                                  std::to_string(bytes) + " bytes]"),
                            token_);
    }

    bool read = false;
    const bool declared_empty = resp.content_length && *resp.content_length == 0;
    if (result && !declared_empty && method != "HEAD") {
      read = true;
      auto st = result(resp.body);
      // An empty reply of undeclared length (chunked) is a reply without a
      // value, not a broken one.
      const bool undeclared_eof = st ? false : st.error().Is(errors::kEOF) && !resp.content_length;
      if (!st && !failure && !undeclared_eof) failure = maskedError(st.error(), token_);
    }
    if (!read && !failure && log_ && !resp.body.empty()) {
      const std::string excerpt = internal::payloadExcerpt(resp.body, token_);
      const std::string method_text(method);
      const std::string path_text(path);
      const std::size_t length = resp.body.size();
      const std::array<log::Arg, 4> args{log::Arg(method_text), log::Arg(path_text),
                                         log::Arg(length), log::Arg(excerpt)};
      log_->Warnf("%s %s unexpected payload[%d] %q", args);
    }

    out.status_code = resp.status_code;
    out.status = std::move(resp.status);
    out.headers.reserve(resp.headers.size());
    for (httpc::Header& h : resp.headers) out.headers.push_back({std::move(h.name), std::move(h.value)});
  }

  {
    std::lock_guard lock(counters_->mu);
    counters_->requests++;
    if (bytes != 0) counters_->bytes[internal::areaKey(path)] += bytes;
  }
  if (failure) return Fail(std::move(*failure));
  return out;
}

}  // namespace bw::api_client
