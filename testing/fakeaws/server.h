#pragma once
// A fake AWS endpoint for tests (test support; never shipped).
//
// Server::Start listens on 127.0.0.1 at a free port (plain HTTP/1.1,
// keep-alive, one thread per connection). It answers:
//
//  - signed AWS calls: every request carrying an Authorization header is
//    checked by recomputing its Signature Version 4 here, with code of its
//    own (not the client's signer), from the bytes that arrived. An unknown
//    access key gets 403 InvalidClientTokenId (UnrecognizedClientException
//    for JSON services), a wrong signature 403 SignatureDoesNotMatch, a
//    missing or wrong session token for a key that has one 403
//    InvalidClientTokenId. Calls are routed on the signing scope's service
//    and the operation (the form's Action, or X-Amz-Target after its '.').
//    A request to an operation whose parameters are modelled (models.h) is
//    checked against that model first and refused with the service's
//    validation error when it breaks it. Scripted replies and errors come
//    next, then handlers (rds_logs.h serves RDS log files that way); SSM
//    GetParametersByPath is served from a parameter table with paging,
//    CloudWatch ListMetrics and GetMetricStatistics from a metric table;
//    anything else is
//    400 InvalidAction (UnknownOperationException for JSON services).
//    Errors are written in the service's own protocol (query XML, EC2 XML or
//    JSON).
//  - the instance metadata service under /latest/: PUT /latest/api/token
//    hands out tokens, GETs answer from a table of paths (404 when absent),
//    with a token required, optional, or refused (the token request
//    answered 403, 404 or 405), or no answer at all; a path can be made to
//    fail with a status a number of times first.
//  - requests sent to it as a forward proxy (absolute URL on the request
//    line) are served the same way and recorded as proxied.
//
// Every request is recorded (with the verdict on its signature) before it is
// answered. All members may be called from any thread; the destructor wakes
// and joins every connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace bw::testing::fakeaws {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // target without scheme, authority and query
  bool proxied = false;  // the target was an absolute URL
  std::vector<Header> headers;
  std::string body;

  bool metadata = false;   // a path under /latest/
  std::string service;     // signing scope's service; "" when unsigned
  std::string region;      // signing scope's region
  std::string operation;   // Action, X-Amz-Target's operation, or the metadata path
  std::string access_key_id;
  bool signature_ok = false;  // signed and verified

  std::optional<std::string> HeaderValue(std::string_view name) const;
  // The form-decoded value of a parameter of a form body.
  std::optional<std::string> FormParam(std::string_view key) const;
  // Every parameter of a form body, decoded, in order.
  std::vector<std::pair<std::string, std::string>> FormParams() const;

  // The operation has a model here (models.h) and the request was checked
  // against it; model_error is "" when it conforms.
  bool model_checked = false;
  std::string model_error;
};

struct Reply {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  std::string content_type;  // "" for the service's usual type
};

enum class TokenMode {
  kRequired,  // GETs without a valid token get 401
  kOptional,  // tokens handed out, GETs without one answered too
  kRefused,   // the token request gets token_refusal_status; GETs answered without a token
  kSilent,    // no request under /latest/ is ever answered
};

// A CloudWatch metric ListMetrics finds, with the datapoints
// GetMetricStatistics answers for it.
struct CloudWatchDatapoint {
  std::int64_t unix_seconds = 0;
  std::optional<double> sample_count, sum, minimum, maximum;
};
struct CloudWatchMetric {
  std::string ns;
  std::string name;
  std::vector<std::pair<std::string, std::string>> dimensions;
  std::vector<CloudWatchDatapoint> datapoints;
};

struct Parameter {
  std::string name;
  std::string value;
  bool secure = false;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" (no trailing '/').
  std::string URL() const;

  // Accepts a key. With a session token, requests must carry it.
  void AddKey(std::string access_key_id, std::string secret, std::string session_token = "");

  // Replies to a service's operation ("sts", "GetCallerIdentity"); times 0:
  // every matching request, else that many. The newest script with uses left
  // applies.
  void Script(std::string service, std::string operation, Reply reply, int times = 0);
  // The same for the requests of that operation that when accepts only (a
  // page with a NextToken, say); the others go on to the next script. when
  // runs while the server holds its lock: it must not call the server.
  using Matcher = std::function<bool(const Request&)>;
  void Script(std::string service, std::string operation, Matcher when, Reply reply, int times = 0);
  // Answers a service's operation with handler's reply, for every request no
  // script answered; replaces an earlier handler of that operation. The
  // handler runs on a connection's thread while the server holds its lock:
  // it must not call the server.
  using Handler = std::function<Reply(const Request&)>;
  void Handle(std::string service, std::string operation, Handler handler);
  // An error in the service's protocol: status, code and message.
  void ScriptError(std::string service, std::string operation, int status, std::string code, std::string message,
                   int times = 0);

  // SSM parameters, and how many GetParametersByPath returns per page.
  void PutParameter(Parameter p);
  void SetPageSize(int n);

  // CloudWatch: ListMetrics pages through the metrics (filtered by namespace,
  // name and dimension filters) page_size at a time; GetMetricStatistics
  // answers the datapoints of the metric with that namespace, name and
  // dimensions whose time lies in [StartTime, EndTime). Scripts come first.
  void AddCloudWatchMetric(CloudWatchMetric m);
  void SetCloudWatchPageSize(int n);

  // Instance metadata: the body of a GET of path ("/latest/meta-data/instance-id").
  void SetMetadata(std::string path, std::string body);
  // The next times GETs of path (with a valid token where one is needed)
  // are answered with status and no body; then the table answers again.
  void FailMetadata(std::string path, int status, int times);
  void SetTokenMode(TokenMode mode, int token_refusal_status = 405);

  std::vector<Request> Requests() const;
  bool WaitForRequests(std::size_t n, std::chrono::nanoseconds timeout) const;
  void ClearRequests();

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// The error body a service of that protocol sends ("ssm" and "logs" JSON,
// "ec2" EC2 XML, the others query XML).
Reply ErrorReply(std::string_view service, int status, std::string_view code, std::string_view message);

}  // namespace bw::testing::fakeaws
