#include "awsapi/session.h"

#include "awsapi/reply.h"
#include "awsapi/sigv4.h"
#include "log/log.h"

namespace bw::awsapi {
namespace {

std::string regionFromProfile(const Getenv& env) {
  const std::string path = SharedConfigPath(env);
  if (path.empty()) return "";
  auto ini = ReadIniFile(path);
  if (!ini) return "";
  const std::string profile = ProfileName(env);
  for (const std::string& section : {profile == "default" ? std::string("default") : "profile " + profile, profile}) {
    auto sec = ini->find(section);
    if (sec == ini->end()) continue;
    auto it = sec->second.find("region");
    if (it != sec->second.end() && !it->second.empty()) return it->second;
  }
  return "";
}

Error withCode(std::string code, std::string message) {
  std::string text = message.empty() ? code : code + ": " + message;
  return Error::WithServiceCode(std::move(text), std::move(code));
}

// "com.amazonaws.coral.service#ThrottlingException" -> "ThrottlingException";
// "Code:http://..." -> "Code".
std::string jsonErrorCode(std::string code) {
  if (size_t colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (size_t hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  return code;
}

// Error messages come from the service; they are cut short and kept to one
// line so that a log line stays a line.
std::string oneLine(std::string s) {
  constexpr size_t kMax = 512;
  if (s.size() > kMax) s.resize(kMax);
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

}  // namespace

Session::Session(SessionOptions options)
    : env_(options.env ? std::move(options.env) : ProcessEnv()),
      clock_(options.clock ? *options.clock : clock::Real()),
      metadata_(options.metadata ? std::move(options.metadata)
                                 : std::make_shared<MetadataClient>(env_, MetadataOptions{.stop = options.stop})),
      credentials_(options.credentials ? std::move(options.credentials)
                                       : std::shared_ptr<CredentialsProvider>(
                                             DefaultCredentialsChain(env_, metadata_, clock_))),
      time_limit_(options.time_limit),
      max_reply_bytes_(options.max_reply_bytes),
      stop_(options.stop),
      retry_(options.retry),
      http_(options.time_limit, httpc::Redirects::kRefuse, nullptr),
      rng_(std::random_device{}()),
      explicit_region_(std::move(options.region)) {}

Result<std::string> Session::Region() {
  {
    std::lock_guard lock(mu_);
    if (region_) return *region_;
  }
  // Looked up without the lock: the metadata service may take seconds to
  // answer, and other calls on this session must not queue behind it.
  std::string region = explicit_region_;
  if (region.empty()) region = env_("AWS_REGION").value_or("");
  if (region.empty()) region = env_("AWS_DEFAULT_REGION").value_or("");
  if (region.empty()) region = regionFromProfile(env_);
  std::optional<Error> metadataError;
  if (region.empty() && !metadata_->Disabled()) {
    auto found = metadata_->Region();
    if (found) {
      region = std::move(*found);
    } else {
      metadataError = std::move(found.error());
    }
  }
  // Only a region found is kept: one metadata time-out must not leave the
  // session without a region for the rest of the process's life. The
  // metadata service's own failure goes with the error, and whether it
  // may pass: a zone lookup that timed out is not "no region anywhere".
  if (region.empty()) {
    if (metadataError) {
      return Fail(withCode(kMissingRegion, "could not find region configuration: " + metadataError->Text())
                      .AsTemporary(metadataError->Temporary()));
    }
    return Fail(withCode(kMissingRegion, "could not find region configuration"));
  }
  std::lock_guard lock(mu_);
  if (!region_) region_ = std::move(region);
  return *region_;
}

Result<Credentials> Session::GetCredentials() { return credentials_->Retrieve(); }

Result<httpc::Response> Session::Send(const Call& call) {
  const auto deadline = clock_.Now() + time_limit_;
  for (int n = 1;; ++n) {
    Attempt a = attempt(call, deadline - clock_.Now());
    if (a.response) return std::move(*a.response);
    // A call that ran out of attempts or time on a failure that may pass
    // says so: its caller may try again later, where it would give up on an
    // answer.
    if (!a.retryable) return Fail(std::move(a.error));
    if (n >= retry_.max_attempts) return Fail(a.error.AsTemporary());
    // A pause that would end past the call's limit leaves no time for the
    // next attempt: the call fails with what this one gave.
    const auto pause = Backoff(retry_, n, jitter());
    if (clock_.Now() + pause >= deadline) return Fail(a.error.AsTemporary());
    log::Debugf("AWS %s %s: attempt %d failed (%s), trying again in %v", call.service->signing_name,
                call.operation, n, a.error.ServiceCode(), pause);
    if (!clock_.SleepFor(pause, stop_)) {
      return Fail(Error(httpc::kCanceled).Wrap("RequestCanceled"));
    }
  }
}

double Session::jitter() {
  if (retry_.jitter) return retry_.jitter();
  std::lock_guard lock(mu_);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
}

Session::Attempt Session::attempt(const Call& call, std::chrono::nanoseconds time_left) {
  const Service& svc = *call.service;
  auto region = Region();
  if (!region) return Attempt::Failed(region.error());
  auto endpoint = ResolveEndpoint(svc, *region, env_);
  if (!endpoint) return Attempt::Failed(endpoint.error());
  auto creds = GetCredentials();
  if (!creds) return Attempt::Failed(creds.error());

  SigningRequest sreq;
  sreq.method = "POST";
  sreq.host = endpoint->host;
  sreq.path = endpoint->path;
  sreq.headers.push_back({"Content-Type", call.content_type});
  for (const auto& h : call.headers) sreq.headers.push_back(h);
  sreq.body = call.body;

  httpc::Request req;
  req.method = "POST";
  req.url = endpoint->url;
  req.headers.push_back({"Host", endpoint->host});
  for (const auto& h : sreq.headers) req.headers.push_back(h);
  for (auto& h : Sign(sreq, *creds, Scope{*region, std::string(svc.signing_name)}, clock_.Now())) {
    req.headers.push_back(std::move(h));
  }
  req.body = call.body;
  // At least a nanosecond: a limit of 0 would mean none at all.
  req.time_limit = std::max(time_left, std::chrono::nanoseconds(1));
  req.max_response_bytes = max_reply_bytes_;

  httpc::Reply reply = stop_ != nullptr ? http_.Do(req, *stop_) : http_.Do(req);
  if (!reply.response) {
    if (reply.error && reply.error->Is(httpc::kCanceled)) return Attempt::Failed(reply.error->Wrap("RequestCanceled"));
    std::string cause = reply.error ? reply.error->Text() : "no response";
    log::Debugf("AWS %s %s: %s", svc.signing_name, call.operation, cause);
    return Attempt::Failed(withCode("RequestError", "send request failed: " + cause),
                           Retryable(0, reply.error.value_or(Error("no response"))));
  }
  const int status = reply.response->status_code;
  log::Debugf("AWS %s %s: status %d", svc.signing_name, call.operation, status);
  if (status >= 200 && status <= 299) return Attempt{std::move(*reply.response), Error(), false};
  Error e = ErrorFromReply(svc.protocol, *reply.response);
  const bool retryable = Retryable(status, e);
  return Attempt::Failed(std::move(e), retryable);
}

Error ErrorFromReply(Protocol protocol, const httpc::Response& response) {
  const std::string status = "status code: " + std::to_string(response.status_code);
  if (protocol == Protocol::kJSON11) {
    std::string code = jsonErrorCode(response.Header("X-Amzn-ErrorType").value_or(""));
    std::string message;
    if (auto j = ParseJSONReply(response.body); j && j->is_object()) {
      if (code.empty()) code = jsonErrorCode(JSONString(*j, "__type"));
      message = JSONString(*j, "message");
      if (message.empty()) message = JSONString(*j, "Message");
    }
    if (code.empty()) return withCode("UnknownError", status);
    return withCode(code, oneLine(message));
  }
  auto doc = ParseXMLReply(response.body);
  if (!doc) return withCode("SerializationError", "failed to read error reply (" + status + "): " + doc.error().Text());
  std::string code = XMLText(**doc, "Code");
  std::string message = XMLText(**doc, "Message");
  if (code.empty()) return withCode("UnknownError", status);
  return withCode(oneLine(code), oneLine(message));
}

}  // namespace bw::awsapi
