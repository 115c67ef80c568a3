/*
 * Runs the connect loop declared in the header. Each call builds a Loop that holds the credentials
 * fetched so far and the fetch count that chooses the next pause. Its cycles repeat three steps:
 * fetch credentials, turn root credentials into a monitoring user, and try to connect, until a
 * connection is made or stop fires. Credentials come from a size-bounded, non-blocking read of a
 * JSON file or from the API's hosts service. Outcomes show in the check-in state, the DB feature
 * and asserts. A process-wide flag makes the first-connection hook run once per process.
 */
#include "metricagent/connect_to_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "checkin/checkin.h"
#include "common/err_logger.h"
#include "common/fatal.h"
#include "core/ts/unix_seconds.h"
#include "core/uptime/uptime.h"
#include "log/log.h"
#include "text/strings.h"

namespace bw::metricagent {

namespace {

// True until a connection succeeds; exchange lets exactly one successful Run see true, even when
// two loops connect at the same moment.
std::atomic<bool> firstConnection{true};

// A credentials file is a few hundred bytes; anything this large is not one.
constexpr size_t kMaxCredentialsFileBytes = 1 << 20;

// The file's bytes, or why not with the operating system's reason ("open
// /etc/creds.json: Permission denied", "read /etc: Is a directory").
Result<std::string> readFile(const std::string& path) {
  // O_NONBLOCK: a FIFO named as the file must not hang the connect loop.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Each failure names the call and the path before the system's text, and that text reaches the
  // warning unchanged.
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    // The check runs before appending, so a file of exactly 1,048,576 bytes is accepted and one
    // byte more fails.
    if (out.size() + static_cast<size_t>(n) > kMaxCredentialsFileBytes) {
      ::close(fd);
      return Fail("read " + path + ": larger than " + std::to_string(kMaxCredentialsFileBytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The fetched credentials when the file is used: one JSON object of strings.
Result<Creds> readCredentialsFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return Fail(text.error());
  // Parsing doesn't throw; invalid JSON comes back as a discarded value.
  auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("invalid JSON");
  if (!j.is_object()) return Fail("the JSON value is not an object");
  Creds out;
  // A single non-string member fails the whole file, and so does an empty object.
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return Fail("member " + k + " is not a string");
    out[k] = v.get<std::string>();
  }
  if (out.empty()) return Fail("empty");
  return out;
}

// Returns the first header whose name matches, ignoring ASCII case, or "" when none does.
std::string headerValue(const api_client::Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (text::EqualFoldASCII(h.name, name)) return h.value;
  }
  return "";
}

class Loop {
 public:
  // clock_ is declared before errLog_, so the error logger is built with the chosen clock. env is
  // held by reference and must outlive the Loop, as it does inside ConnectToDB.
  Loop(Connector& connector, const ConnectLoopEnv& env)
      : connector_(connector),
        env_(env),
        clock_(env.clock != nullptr ? *env.clock : clock::Real()),
        errLog_(common::ErrLogger("ConnectToDB:", std::chrono::minutes(10), true, clock_)) {}

  // Wraps the cycles in the "connectToDB" check-in; the first-connection hook runs only on
  // success, and only for the process's first success.
  std::optional<Connected> Run(const std::optional<Creds>& caller, const chan::Signal& stop) {
    auto health = checkin::Start("connectToDB");
    std::optional<Connected> result;
    checkin::WithExit(*health, [&] { result = cycles(*health, caller, stop); });
    if (result && firstConnection.exchange(false) && env_.on_first_connection) env_.on_first_connection();
    return result;
  }

 private:
  std::optional<Connected> cycles(checkin::State& health, const std::optional<Creds>& caller, const chan::Signal& stop) {
    for (;;) {
      // fetch_ is -1 only before any fetch, so from the second cycle on the check-in turns
      // unfinished and the DB feature shows that setup is required.
      if (fetch_ != -1) {
        health.Unfinished("");
        if (env_.db_feature != nullptr) {
          env_.db_feature->SetStateExtra(features::ServiceState::kSetupRequired, features::ServiceStateSeverity::kError,
                                         "Can't connect to DB; check credentials");
        }
      }
      if (!fetchCredentials(stop)) return std::nullopt;

      // Fetched credentials win and the caller's are the fallback; with neither, an empty set is
      // tried.
      Creds creds = !fetched_.empty() ? fetched_ : caller.value_or(Creds{});

      // Root credentials from the environment are used as they are. Any other root credentials
      // become a monitoring user, which is stored in the API before use; either failure moves to
      // the next cycle after its pause.
      if (common::Get(creds, "source") != "environment" && common::Get(creds, "root") == "true") {
        auto user = connector_.SetupUser(creds, env_.binding, stop);
        if (stop.Fired()) return std::nullopt;
        if (!user) {
          log::Warnf("%s", user.error().Text());
          sendAssert(false, log::Sprintf("Could not setup monitoring-user using provided root credentials: %s",
                                         user.error().Text()));
          continue;
        }
        auto stored = env_.hosts->SetCredentials(env_.host_id, connector_.HostType(), *user);
        if (!stored || stored->status_code != 200) {
          // Without a response the status reads 0.
          log::Warnf("error setting monitoring user credentials in the API (http status %d): %s",
                     stored ? stored->status_code : stored.error().HTTPStatus(),
                     stored ? std::string() : stored.error().Text());
          continue;
        }
        creds = *user;
      }

      auto attempt = connector_.TryConnecting(creds, env_.binding, stop);
      // A connection wins over stop: one made as stop fires is still returned.
      if (stop.Fired() && !attempt.conn) return std::nullopt;
      if (attempt.conn) {
        health.Ok();
        if (env_.db_feature != nullptr) env_.db_feature->SetState(features::ServiceState::kOk);
        sendAssert(true, "Connected to the database successfully.", /*report_failure=*/false);
        return Connected{std::move(attempt.conn), attempt.creds.value_or(creds)};
      }
      // Without an error, the text of errors::kEOF is reported.
      const std::string err = attempt.err ? attempt.err->Text() : std::string(errors::kEOF.text);
      // Without config fetching there is no retry: the failure goes to env_.fatal when it is set,
      // which ends the loop, or to common::Fatalf otherwise.
      if (!env_.fetch_config) {
        const std::string msg =
            log::Sprintf("cannot connect to db @ {%s} + {%s} : %s", common::LoggingDSN(creds, true), env_.binding, err);
        if (env_.fatal) {
          env_.fatal(2, msg);
          return std::nullopt;
        }
        common::Fatalf(2, "%s", msg);
      }
      const uint32_t uptime = env_.uptime ? env_.uptime() : core::uptime::Get();
      // During the first 300 seconds of uptime, missing or environment credentials retry without
      // an assert. With a 404 at uptime 100 the cycle just repeats; at 301 it asserts that no
      // credentials were found.
      if (uptime <= 300 && (fetched_.empty() || common::Get(fetched_, "source") == "environment")) continue;
      if (fetched_.empty()) {
        sendAssert(false, "Did not find any credentials for connecting to the database.");
      } else {
        sendAssert(false, log::Sprintf("Could not connect to database using provided %s credentials: %s",
                                       common::Get(fetched_, "source"), err));
      }
    }
  }

  // Fills fetched_; false when stop fired during a pause.
  bool fetchCredentials(const chan::Signal& stop) {
    std::optional<int> last_status;  // forgotten at every cycle
    // Fetching stops on a 200 or 404 answer. A failure with no status or another status, or an
    // unreadable file, goes round again with the next pause.
    while (env_.fetch_config && (!last_status || (*last_status != 200 && *last_status != 404))) {
      std::chrono::nanoseconds pause{0};
      // fetch_ -1 waits 0, 0 waits 5 s, 1 waits 10 s, 2 waits 30 s, and 3 or more wait 61 s.
      // SleepFor returns false when stop fires.
      if (fetch_ >= 0) pause = kPauses[std::min<size_t>(static_cast<size_t>(fetch_), std::size(kPauses) - 1)];
      if (!clock_.SleepFor(pause, &stop)) return false;
      ++fetch_;
      if (!env_.credentials_file.empty()) {
        auto file = readCredentialsFile(env_.credentials_file);
        if (!file) {
          log::Warnf("error reading from json credentials file %q: %s", env_.credentials_file, file.error().Text());
          continue;
        }
        fetched_ = std::move(*file);
        // Any "source" member in the file is overwritten.
        fetched_["source"] = "file";
        return true;
      }
      auto reply = env_.hosts->GetCredentials(env_.host_id, connector_.HostType());
      if (!reply) {
        fetched_.clear();
        // A refused call (404: nothing stored for this host) still is an
        // answer; a transport failure is not.
        last_status = reply.error().HTTPStatus();
        // Status 0 is a transport failure and is logged as it is; others get their status in the
        // text. Both go through errLog_, which decides how each repeat is logged.
        if (*last_status != 0) {
          errLog_.Update(Error(log::Sprintf("HTTP %d can't get credentials: %s", *last_status, reply.error().Text())));
        } else {
          errLog_.Update(reply.error());
        }
        continue;
      }
      last_status = reply->status_code;
      // An empty reply clears earlier credentials, so the caller's are used next.
      if (reply->value.empty()) {
        fetched_.clear();
      } else {
        fetched_ = reply->value;
        // "source" comes from the credential-type header (for example "manual" or "environment"),
        // and "source_db" copies the "db" member.
        fetched_["source"] = headerValue(reply->headers, kCredentialTypeHeader);
        fetched_["source_db"] = std::string(common::Get(reply->value, "db"));
      }
      return true;
    }
    // Reached only when fetch_config is false; fetched_ is left untouched.
    return true;
  }

  // Every assert carries the same condition and the "warn" severity. A failed send is logged
  // unless report_failure is false, which is the case for the success assert.
  void sendAssert(bool passed, std::string message, bool report_failure = true) {
    api_client::Assert a;
    a.Condition = std::string(kAssertCondition);
    a.Severity = "warn";
    a.Host = env_.host_id;
    a.CheckTs = static_cast<uint32_t>(core::ts::UnixSeconds(clock_.Now()));
    a.Passed = passed;
    a.Message = std::move(message);
    auto r = env_.asserts->Create({a});
    if (!r && report_failure) log::Warnf("error sending connection assert: %s", r.error().Text());
  }

  Connector& connector_;
  const ConnectLoopEnv& env_;
  const clock::Clock& clock_;
  common::currentError errLog_;
  Creds fetched_;
  // -1 until the first fetch; fetchCredentials uses it to pick the pause.
  int fetch_ = -1;
};

}  // namespace

std::optional<Connected> ConnectToDB(Connector& connector, const std::optional<Creds>& caller, const chan::Signal& stop,
                                     const ConnectLoopEnv& env) {
  // A fresh Loop per call, so fetched credentials and the pause count don't carry over between
  // calls.
  return Loop(connector, env).Run(caller, stop);
}

namespace internal {
// Lets the next successful connection run on_first_connection again.
void resetFirstConnection() { firstConnection.store(true); }
}  // namespace internal

}  // namespace bw::metricagent
