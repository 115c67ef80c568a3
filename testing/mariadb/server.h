#pragma once
// A throwaway MariaDB server for integration tests.
//
// Server::Start bootstraps a fresh data directory with mariadb-install-db and
// runs mariadbd from it, everything (data, socket, pid file, logs) inside one
// new temporary directory. The server reads no option file, listens on
// 127.0.0.1 at a free port and on its own Unix socket, resolves no names, has
// performance_schema on and small buffers. Its only administrative account is
// the operating-system user running the tests (root in CI), authenticated by
// the socket's peer credentials, so no password exists for it anywhere.
//
// Stopping (Stop or the destructor) sends SIGTERM to the server's pid, waits,
// then SIGKILL, and removes the directory. A test process that dies without
// stopping takes the server with it (parent-death signal); the directory it
// leaves behind is removed by the next Start in the same temporary folder.
//
// Shared() gives the one server of a test binary, started on first use and
// stopped when the process exits; tests create their own users on it.
//
// Connect*, CreateUser and the accessors may be called from any thread at once;
// Stop (and destruction) only once no other call on the server is running.

#include <mysql.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace bw::testing::mariadb {

class ChildProcess;

struct ConnectionCloser {
  void operator()(MYSQL* conn) const { mysql_close(conn); }
};
// An open MariaDB Connector/C connection, closed when dropped.
using Connection = std::unique_ptr<MYSQL, ConnectionCloser>;

enum class Transport { kTcp, kSocket };

struct Options {
  // How long the server may take to accept its first connection.
  std::chrono::nanoseconds start_timeout = std::chrono::seconds(30);
  // Further mariadbd options (e.g. "--slow-query-log=ON"); they come last and
  // so override the defaults.
  std::vector<std::string> extra_args;
  // The TCP port on 127.0.0.1; 0: a free one (tried again should another
  // process take it first).
  int port = 0;
};

// How long the phases of Start took.
struct StartTimes {
  std::chrono::nanoseconds bootstrap{0};  // mariadb-install-db
  std::chrono::nanoseconds ready{0};      // mariadbd launch until it accepted a connection
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(const Options& options = {});

  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops the server and removes its directory. Later calls do nothing.
  Status Stop();

  const std::string& Host() const { return host_; }  // "127.0.0.1"
  int Port() const { return port_; }
  const std::string& SocketPath() const { return socket_path_; }
  // The temporary directory holding everything of this server.
  const std::string& Dir() const { return dir_; }
  // The only directory the server may read or write files in (secure_file_priv).
  const std::string& FilesDir() const { return files_dir_; }
  const std::string& ErrorLogPath() const { return error_log_; }
  pid_t Pid() const;
  // The all-privileged account, reachable only over the socket.
  const std::string& AdminUser() const { return admin_user_; }
  const StartTimes& Times() const { return times_; }

  // Connects as the administrative account over the socket.
  Result<Connection> ConnectAdmin() const;
  // Connects as `user` over TCP (Host():Port()) or the socket.
  Result<Connection> Connect(std::string_view user, std::string_view password,
                             Transport transport = Transport::kTcp,
                             std::string_view database = {}) const;

  // Creates (or replaces) the account 'name'@'host' with the password and runs
  // "GRANT <grant> TO account" for each grant, e.g. "PROCESS, REPLICATION
  // CLIENT ON *.*" or "SELECT ON performance_schema.*". Name, host and
  // password are quoted as string literals; the grant texts are SQL written by
  // the test and are used as they are.
  Status CreateUser(std::string_view name, std::string_view password,
                    const std::vector<std::string>& grants, std::string_view host = "%") const;

  // The last lines (at most `max_bytes`) of the server's error log.
  std::string ErrorLogTail(std::size_t max_bytes = 4096) const;

 private:
  Server() = default;
  Status Bootstrap(const std::string& install_db, std::chrono::nanoseconds timeout);
  Status Launch(const std::string& mariadbd, const Options& options);

  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string dir_;
  std::string data_dir_;
  std::string tmp_dir_;
  std::string files_dir_;
  std::string socket_path_;
  std::string error_log_;
  std::string admin_user_;
  StartTimes times_;
  std::unique_ptr<ChildProcess> process_;
  bool stopped_ = false;
};

// An account a test makes, with the grants CreateUser takes.
struct Account {
  std::string name;
  std::string password;
  std::vector<std::string> grants;
};

// Starts a server, makes the accounts and runs the statements as the
// administrator, in order. The first failure is returned (the server is
// stopped again).
Result<std::unique_ptr<Server>> StartPrepared(const Options& options, const std::vector<Account>& accounts,
                                              const std::vector<std::string>& statements = {});

// The test binary's shared server, started on the first call; the same error
// is returned on every call if it could not start. Stopped at process exit.
Result<Server*> Shared();

// Small helpers over a connection for tests.

// Runs one statement, discarding any result.
Status Exec(MYSQL* conn, std::string_view sql);

// The first column of the first row (nullopt for SQL NULL); fails with
// kNoRows when there is no row.
Result<std::optional<std::string>> QueryValue(MYSQL* conn, std::string_view sql);

inline constexpr errors::Sentinel kNoRows{"no rows in result set"};

// s as an SQL string literal, escaped with the connection's own escaping.
std::string QuoteString(MYSQL* conn, std::string_view s);

// name as an identifier in backquotes, any backquote inside doubled.
std::string QuoteIdentifier(std::string_view name);

// Makes two sessions deadlock: each begins a transaction and runs its first
// statement (a's, then b's); then a's second statement runs on a thread of
// its own while b runs its second, so each waits for a row the other holds
// and the server rolls back whichever closed the cycle. Both transactions
// end rolled back. Returns the victim (0: a, 1: b); an error when no session
// or both failed, or a first statement failed.
Result<int> MakeDeadlock(MYSQL* a, MYSQL* b, const std::string& firstA, const std::string& firstB,
                         const std::string& secondA, const std::string& secondB);

}  // namespace bw::testing::mariadb
