#pragma once
// The MySQL connector: the program's side of the framework's connect loop.
// It turns one credential map into an open connection pool (TCP or local
// socket, TLS, session variables), proves it with a first query, logs the
// server version, the account and its grants, decides whether EXPLAIN of
// subqueries and data-changing statements is allowed, walks the endpoint,
// TLS and database-name variations until one connects, and, given
// administrative ("root") credentials, creates the agent's own monitoring
// user.
//
// Every parameter goes to the client library on its own: credentials are
// never written into a text that is parsed again.
//
// TLS: with "sslEnabled" "true", a given "sslCA" is trusted and the server's
// certificate verified against it (with "sslCert" and "sslKey" as client
// certificate when given); without "sslCA" the connection is encrypted but
// any certificate accepted. Downgrades (not verified, then plaintext) are
// tried only where the credentials asked for TLS, and each is a warning.
// Clear-text password methods are allowed only over the local socket, to a
// loopback address or over verified TLS.
//
// Threads: one driver per process, shared by the connect loops; every member
// may be called from any thread. SetupUser is serialised.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bw-mysql-metrics/connector/server_kind.h"
#include "chan/signal.h"
#include "common/variations.h"
#include "errors/errors.h"
#include "metricagent/connect_to_db.h"
#include "sqldb/db.h"

namespace bw::bw_mysql_metrics::connector {

using Creds = common::Creds;

// The host type of this agent, the credential type in the API.
inline constexpr std::string_view dbType = "mysql";
// The account the agent creates for itself.
inline constexpr std::string_view kMonitoringUser = "brindlewick";
inline constexpr size_t kMonitoringPasswordLength = 16;
// Database names tried when the given one is refused, in order.
inline const std::vector<std::string> kDatabaseVariations = {"", "brindlewick", "test", "mysql"};
// The tag the agent's own statements start with (default tag delimiter).
inline constexpr std::string_view kDefaultQueryCommentPrefix = "/*bwopts=sampleexplain*/ ";


// Session variables a connection sets beyond the usual ones, in order.
using SessionVars = std::vector<std::pair<std::string, std::string>>;

// What a caller sets on every connection of its pools beyond the usual.
struct SessionSettings {
  SessionVars vars;                                // in order; they win over the user's attributes
  std::chrono::milliseconds statementTimeLimit{0};  // see sqldb::Config::statement_time_limit
};

// Set on every connection of the EXPLAIN pool. A locking read that gets
// past the EXPLAIN gate gives up its lock wait after a second (error 1205)
// instead of queueing ahead of the application's own lock requests. The
// server evaluates parts of a statement while it explains it (derived
// tables, constant subqueries): whatever got past the gate ends within
// a few seconds (error 1969 on MariaDB) instead of running on.
inline const SessionSettings kExplainSession = {
    {{"innodb_lock_wait_timeout", "1"}, {"lock_wait_timeout", "1"}}, std::chrono::seconds(3)};

// The connector's option values (registered by the program's options).
struct ConnectorOptions {
  // custom-dsn-attributes: "name=value|name=value"; a value must be a plain
  // literal (word characters, digits, '.', '+', '-', or one single-quoted
  // text without quotes or backslashes inside).
  std::string custom_dsn_attributes;
  std::string query_comment_prefix = std::string(kDefaultQueryCommentPrefix);
  // Time-outs of every connection.
  std::chrono::seconds connect_timeout{60};
  std::chrono::seconds read_write_timeout{80};
};

// One parsed piece of custom-dsn-attributes.
struct DSNAttr {
  std::string name;
  std::string value;
};
// The pieces of the option text, or the invalid piece as the error text.
Result<std::vector<DSNAttr>> ParseCustomDSNAttributes(std::string_view text);

// The connection parameters of one attempt, as handed to the pool; an
// error for a port that is not a number. Invalid custom attributes end the
// process (status 2, "invalid custom DSN attr [%s]"). extra is set after
// the custom attributes and replaces any of the same name.
Result<sqldb::Config> ConnectionConfig(const Creds& creds, const ConnectorOptions& options,
                                       const SessionSettings& extra = {});

class driver final : public metricagent::Connector {
 public:
  explicit driver(ConnectorOptions options = {});

  std::string HostType() const override { return std::string(dbType); }
  Result<Creds> SetupUser(const Creds& root, std::string_view binding, const chan::Signal& stop) override;
  Attempt TryConnecting(const Creds& creds, std::string_view binding, const chan::Signal& stop) override;
  // TryConnecting whose pools apply extra on every connection as well.
  Attempt TryConnectingWith(const Creds& creds, std::string_view binding, const chan::Signal& stop,
                            const SessionSettings& extra);

  // A pool for these credentials, proven by a first query and SHOW GRANTS,
  // with TLS downgrades when allowed; creds shows the TLS settings used.
  Result<std::shared_ptr<sqldb::DB>> getDB(Creds& creds, bool allowSslDowngrade, const chan::Signal& stop,
                                           const SessionSettings& extra = {});
  Result<std::shared_ptr<sqldb::DB>> dbConnect(const sqldb::Config& cfg, const chan::Signal& stop);

  // Whether EXPLAIN of subqueries and DELETE/INSERT/UPDATE is allowed on the
  // server last connected to (false until a version was read).
  bool ExplainSubqueriesAndDML() const { return explainSubqueriesAndDML_.load(); }
  // Which product and version the server last connected to is (unknown
  // until a version was read, and after one that could not be parsed).
  ServerRelease Release() const { return release_.load(); }
  // Whether the server last connected to understands START TRANSACTION
  // READ ONLY (true until a version was read).
  bool ReadOnlyTransactions() const { return readOnlyTransactions_.load(); }

 private:
  Result<std::shared_ptr<sqldb::DB>> showGrants(std::shared_ptr<sqldb::DB> db, const chan::Signal& stop);

  const ConnectorOptions options_;
  std::mutex userMux_;
  Creds userCreds_;  // guarded by userMux_
  std::atomic<bool> explainSubqueriesAndDML_{false};
  std::atomic<ServerRelease> release_{ServerRelease{}};
  std::atomic<bool> readOnlyTransactions_{true};
};

// The program's entry to the connect loop: runs it with the process's
// driver and gives the pool and the credentials that worked, or none after
// stop fired.
struct DBConnection {
  std::shared_ptr<sqldb::DB> db;
  Creds creds;
};
std::optional<DBConnection> connectToDB(metricagent::Connector& d, const chan::Signal& stop,
                                        const metricagent::ConnectLoopEnv& env);

// The product and version of a server from its @@version text: a version
// from 10.0 on is MariaDB's (MariaDB 5.5 counts as MySQL 5.5, whose
// functions it has), an older one MySQL's; unknown for a text that is no
// version.
ServerRelease ReleaseOf(std::string_view version);

// The connector of the EXPLAIN connection's loop: d's credentials, user
// set-up and variations, with kExplainSession on every connection of
// its pools (also those opened after a reconnect). d must outlive it.
std::unique_ptr<metricagent::Connector> NewExplainConnector(driver& d);

namespace internal {
// The text with every copy of secret replaced by "****".
std::string scrub(std::string text, std::string_view secret);
// A grant line with password hashes and authentication strings masked.
std::string redactGrant(std::string_view grant);
// Marks empty parts of an account text ("" becomes "''@''").
std::string markAccount(std::string account);
// Whether a server of this @@version text has read-only transactions;
// true for a text that is no version.
bool readOnlyTransactions(std::string_view version);
}  // namespace internal

}  // namespace bw::bw_mysql_metrics::connector
