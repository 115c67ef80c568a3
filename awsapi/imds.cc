/*
 * Reads EC2 instance metadata over HTTP. Each public getter builds a path and calls get, which
 * fixes one deadline for the whole operation, asks token for a session token, and then sends the
 * GET in whatever time is left. token caches its token under mu_ until shortly before the service
 * would drop it. After the token request is refused with 403, 404 or 405, token switches the
 * client to tokenless requests for good. get clears the cached token when a call that carried one
 * gets 401, so the next call asks anew. The typed getters parse JSON replies and turn a Code other
 * than "Success" into a failure.
 */
#include "awsapi/imds.h"

#include <memory>

#include "awsapi/reply.h"
#include "text/strings.h"

namespace bw::awsapi {
namespace {

using std::chrono::nanoseconds;

// The service is told this string while expiry is computed from kTokenTTL, so the two must hold
// the same number of seconds.
constexpr char kTokenTTLSeconds[] = "21600";
constexpr auto kTokenTTL = std::chrono::seconds(21600);
// A token is renewed this long before the service would stop taking it.
constexpr auto kTokenRenewEarly = std::chrono::minutes(1);

// An unset variable counts as false.
bool isTrue(const std::optional<std::string>& v) { return v && text::EqualFoldASCII(*v, "true"); }

std::shared_ptr<const httpc::Transport> metadataTransport(const MetadataOptions& o) {
  auto t = std::make_shared<httpc::Transport>();
  // No proxy function: the metadata service is link-local and a proxy
  // would answer for some other machine.
  t->proxy = nullptr;
  t->connect_timeout = o.connect_timeout;
  t->tls_handshake_timeout = o.tls_handshake_timeout;
  t->keepalive = o.keepalive;
  t->response_header_timeout = nanoseconds(0);
  return t;
}

// A refusal by status. The service's own failures (5xx), its throttling
// (429) and a refused token (401 to a call that sent one: the next call
// asks for a new one) may pass.
Error statusError(int status, bool tokenRefused) {
  // For example, 503 or 429 may pass, a 401 to a call that sent a token may pass, and 400 or
  // 500-less statuses such as 418 stay.
  return Error("EC2MetadataError: failed to make EC2Metadata request (status code: " + std::to_string(status) + ")")
      .AsTemporary(status >= 500 || status == 429 || tokenRefused);
}

}  // namespace

MetadataClient::MetadataClient(Getenv env, MetadataOptions options, const clock::Clock& clock)
    : env_(std::move(env)),
      options_(options),
      clock_(clock),
      http_(options.time_limit, httpc::Redirects::kRefuse, metadataTransport(options)) {
  endpoint_ = env_("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(kDefaultMetadataEndpoint);
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  // Read once at construction, so later changes to the environment have no effect.
  disabled_ = isTrue(env_("AWS_EC2_METADATA_DISABLED"));
}

httpc::Reply MetadataClient::send(const httpc::Request& req) const {
  // With a stop signal, the request also ends as soon as it fires.
  return options_.stop != nullptr ? http_.Do(req, *options_.stop) : http_.Do(req);
}

Result<std::optional<std::string>> MetadataClient::token(clock::TimePoint deadline) {
  {
    std::lock_guard lock(mu_);
    // The lock covers only this cache check and the HTTP request runs unlocked. Concurrent callers
    // with no cached token may each fetch one, and the last one stored wins.
    if (v1_only_) return std::optional<std::string>();
    if (!token_.empty() && clock_.Now() < token_expires_) return std::optional<std::string>(token_);
  }
  httpc::Request req;
  req.method = "PUT";
  req.url = endpoint_ + "/latest/api/token";
  req.headers.push_back({"X-aws-ec2-metadata-token-ttl-seconds", kTokenTTLSeconds});
  req.max_response_bytes = options_.max_reply_bytes;
  // At most half the operation's time: what is left goes to the call
  // without a token should this one get no answer.
  req.time_limit = std::max(nanoseconds(1), (deadline - clock_.Now()) / 2);
  // Expiry counts from when the request was sent, not when it was answered, so a slow reply cannot
  // stretch the token's lifetime past the service's.
  clock::TimePoint asked = clock_.Now();
  httpc::Reply reply = send(req);
  if (!reply.response) {
    // No answer in time, or no connection: try without a token.
    return std::optional<std::string>();
  }
  int status = reply.response->status_code;
  // v1_only_ is never reset, so every later call skips the token request.
  if (status == 403 || status == 404 || status == 405) {
    std::lock_guard lock(mu_);
    v1_only_ = true;
    return std::optional<std::string>();
  }
  // Any other status, or a 200 with an empty body, fails the whole operation without trying
  // tokenless.
  if (status != 200 || reply.response->body.empty()) return Fail(statusError(status, false));
  std::lock_guard lock(mu_);
  token_ = reply.response->body;
  // For example, asked at T, the token is reused until T + 6 h − 1 min, that is T + 5 h 59 m.
  token_expires_ = asked + kTokenTTL - kTokenRenewEarly;
  return std::optional<std::string>(token_);
}

Result<std::string> MetadataClient::get(std::string path) {
  if (disabled_) return Fail(kDisabledText);
  // A single deadline is shared by the token step and the GET.
  const clock::TimePoint deadline = clock_.Now() + options_.time_limit;
  auto tok = token(deadline);
  if (!tok) return Fail(tok.error());
  httpc::Request req;
  req.method = "GET";
  req.url = endpoint_ + path;
  if (*tok) req.headers.push_back({"X-aws-ec2-metadata-token", **tok});
  req.max_response_bytes = options_.max_reply_bytes;
  // The GET gets what the token step left. If the token request timed out after 2.5 s of a 5 s
  // limit, about 2.5 s remain.
  req.time_limit = std::max(nanoseconds(1), deadline - clock_.Now());
  httpc::Reply reply = send(req);
  if (!reply.response) {
    // A stop is a failure that stays: it is not marked temporary.
    if (reply.error && reply.error->Is(httpc::kCanceled)) return Fail(reply.error->Wrap("EC2MetadataRequestError"));
    // No answer (refused, unreachable, timed out): the service may answer
    // the next time.
    std::string cause = reply.error ? reply.error->Text() : "no response";
    return Fail(Error("EC2MetadataRequestError: failed to get " + path + ": " + cause).AsTemporary());
  }
  // A 401 counts as a refused token only when a token was sent; a 401 to a tokenless call stays a
  // permanent failure.
  const bool tokenRefused = reply.response->status_code == 401 && *tok;
  if (tokenRefused) {
    // The token was refused (expired early); the next call asks anew.
    std::lock_guard lock(mu_);
    token_.clear();
  }
  if (reply.response->status_code != 200) return Fail(statusError(reply.response->status_code, tokenRefused));
  // A 200 with an empty body passes as an empty string.
  return std::move(reply.response->body);
}

Status MetadataClient::Available() {
  // The instance-id error is returned unchanged, so its temporary flag tells the caller whether to
  // retry.
  if (auto id = GetMetadata("instance-id"); !id) return Fail(id.error());
  return {};
}

Result<std::string> MetadataClient::GetMetadata(std::string_view path) {
  return get("/latest/meta-data/" + std::string(path));
}

Result<std::string> MetadataClient::GetDynamicData(std::string_view path) {
  return get("/latest/dynamic/" + std::string(path));
}

Result<InstanceIdentityDocument> MetadataClient::GetInstanceIdentityDocument() {
  auto body = GetDynamicData("instance-identity/document");
  if (!body) return Fail(body.error());
  auto j = ParseJSONReply(*body);
  if (!j) return Fail(j.error().Wrap("EC2MetadataError: failed to decode EC2 instance identity document"));
  if (!j->is_object()) return Fail("EC2MetadataError: failed to decode EC2 instance identity document: not an object");
  InstanceIdentityDocument d;
  d.region = JSONString(*j, "region");
  d.instance_id = JSONString(*j, "instanceId");
  d.availability_zone = JSONString(*j, "availabilityZone");
  d.account_id = JSONString(*j, "accountId");
  d.instance_type = JSONString(*j, "instanceType");
  d.image_id = JSONString(*j, "imageId");
  d.private_ip = JSONString(*j, "privateIp");
  return d;
}

Result<std::string> MetadataClient::Region() {
  auto az = GetMetadata("placement/availability-zone");
  if (!az) return Fail(az.error());
  if (az->empty()) return Fail("EC2MetadataError: invalid region received for ec2metadata instance");
  // The empty check above keeps pop_back off an empty string.
  az->pop_back();  // "eu-west-1a" -> "eu-west-1"
  return std::move(*az);
}

Result<IAMInfo> MetadataClient::GetIAMInfo() {
  auto body = GetMetadata("iam/info");
  if (!body) return Fail(body.error());
  auto j = ParseJSONReply(*body);
  if (!j) return Fail(j.error().Wrap("EC2MetadataError: failed to decode EC2 IAM info"));
  IAMInfo info;
  info.code = JSONString(*j, "Code");
  info.last_updated = JSONString(*j, "LastUpdated");
  info.instance_profile_arn = JSONString(*j, "InstanceProfileArn");
  info.instance_profile_id = JSONString(*j, "InstanceProfileId");
  // The fields are filled before Code is checked, but on failure only the error is returned.
  if (info.code != "Success") return Fail("EC2MetadataError: failed to get EC2 IAM info (" + info.code + ")");
  return info;
}

Result<Credentials> MetadataClient::RoleCredentials() {
  auto roles = GetMetadata("iam/security-credentials/");
  if (!roles) return Fail(roles.error().Wrap("EC2RoleRequestError: no EC2 instance role found"));
  // Only the first line of the role list is used; with no newline, find returns npos and substr
  // keeps the whole text. Trailing CR and spaces are then removed, so "Role\r\n" becomes "Role".
  std::string role = roles->substr(0, roles->find('\n'));
  while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
  if (role.empty()) return Fail("EC2RoleRequestError: empty EC2 Role list");
  // The role name goes into the URL path, so characters such as '/', '?' or '%' are rejected and
  // cannot change which path is requested.
  for (char c : role) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '=' ||
              c == ',' || c == '.' || c == '@' || c == '_' || c == '-';
    if (!ok) return Fail("EC2RoleRequestError: invalid EC2 role name");
  }
  auto body = GetMetadata("iam/security-credentials/" + role);
  if (!body) return Fail(body.error().Wrap("EC2RoleRequestError: failed to get " + role + " EC2 Role credentials"));
  auto j = ParseJSONReply(*body);
  if (!j) return Fail(j.error().Wrap("SerializationError: failed to decode " + role + " EC2 Role credentials"));
  if (JSONString(*j, "Code") != "Success") {
    return Fail("EC2RoleError: failed to get " + role + " EC2 Role credentials (" + JSONString(*j, "Code") + ")");
  }
  Credentials c;
  c.access_key_id = JSONString(*j, "AccessKeyId");
  c.secret_access_key = JSONString(*j, "SecretAccessKey");
  c.session_token = JSONString(*j, "Token");
  c.provider = "EC2RoleProvider";
  // session_token may be empty; only the key id and secret are required.
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return Fail("EC2RoleError: " + role + " EC2 Role credentials are incomplete");
  }
  // The Expiration must parse, so credentials without a readable Expiration fail rather than being
  // treated as never expiring.
  auto exp = ParseISO8601(JSONString(*j, "Expiration"));
  if (!exp) return Fail(exp.error().Wrap("EC2RoleError: " + role + " EC2 Role credentials"));
  c.can_expire = true;
  c.expires = *exp;
  return c;
}

}  // namespace bw::awsapi
