#pragma once
// The framework's connect loop, for any database agent: finds credentials
// (the credentials file or the API), turns administrative ("root")
// credentials into a monitoring user through the connector and stores the
// new credentials in the API, and repeats connection cycles with growing
// pauses (0, 5, 10, 30, 61, 61, ... s) until the connector connects or the
// stop signal fires. Progress shows in the check-in "connectToDB", the
// "DB Connection" feature and asserts sent to the API.
//
// The loop runs in its caller's task and blocks it. Two loops may run at
// once (start-up and the EXPLAIN connection); they share the connector,
// which serialises the monitoring-user creation.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/services.h"
#include "chan/signal.h"
#include "clock/clock.h"
#include "common/variations.h"
#include "errors/errors.h"
#include "features/features.h"

namespace bw::metricagent {

using Creds = common::Creds;

// The database-specific half, implemented by the agent's program.
class Connector {
 public:
  virtual ~Connector() = default;

  // Names the credential type in the API ("mysql").
  virtual std::string HostType() const = 0;

  // Credentials of a monitoring user made with the root credentials.
  virtual Result<Creds> SetupUser(const Creds& root, std::string_view binding, const chan::Signal& stop) = 0;

  struct Attempt {
    std::shared_ptr<void> conn;   // the connection, none on failure
    std::optional<Error> err;     // the first error met (also beside a connection)
    std::optional<Creds> creds;   // the credentials that connected
  };
  virtual Attempt TryConnecting(const Creds& creds, std::string_view binding, const chan::Signal& stop) = 0;
};

// What the loop needs from the framework.
struct ConnectLoopEnv {
  api_client::HostsService* hosts = nullptr;      // required
  api_client::AssertsService* asserts = nullptr;  // required
  uint64_t host_id = 0;
  features::Feature* db_feature = nullptr;  // "DB Connection"; may be null in tests
  const clock::Clock* clock = nullptr;      // null: clock::Real()
  // The process uptime in seconds; null: core::uptime::Get.
  std::function<uint32_t()> uptime;
  // Options (after option processing).
  std::string credentials_file;  // "%h" and "%t" already replaced; "" for none
  bool fetch_config = true;
  std::string binding;
  // Runs once, after the first successful connection of the process: start
  // a task that sends one check-in at once. Null: nothing.
  std::function<void()> on_first_connection;
  // Where a fatal exit goes (status, message); null: common::Fatalf.
  std::function<void(int, const std::string&)> fatal;
};

// The credential-type header of the API's reply.
inline constexpr std::string_view kCredentialTypeHeader = "X-Bw-Meta-Credential-Type";
// Pauses before fetch n (from 0): 0 before the first, then this table, its
// last entry repeating.
inline constexpr std::chrono::seconds kPauses[] = {std::chrono::seconds(5), std::chrono::seconds(10),
                                                   std::chrono::seconds(30), std::chrono::seconds(61)};
inline constexpr std::string_view kAssertCondition = "agent.db.connection";

struct Connected {
  std::shared_ptr<void> conn;
  Creds creds;
};

// Blocks until connected (the connection and the credentials that worked)
// or stop fired (none). caller: credentials to use when none were fetched.
std::optional<Connected> ConnectToDB(Connector& connector, const std::optional<Creds>& caller, const chan::Signal& stop,
                                     const ConnectLoopEnv& env);

namespace internal {
// Forgets that a connection was made in this process (tests).
void resetFirstConnection();
}  // namespace internal

}  // namespace bw::metricagent
