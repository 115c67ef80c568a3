/*
 * Runs a throwaway MariaDB server for tests. Start finds mariadbd and mariadb-install-db and
 * sweeps directories left by dead test processes. It then creates a temporary directory holding an
 * owner record (pid and process start time) and bootstraps the data directory. Launch spawns
 * mariadbd through ChildProcess on a loopback port and polls the socket as the admin account until
 * it answers, the child exits or a deadline passes. Stop ends the child and removes the directory;
 * the destructor calls it, and stopped_ makes later calls return at once. Shared keeps one lazily
 * started server per process behind a mutex, and every connection goes through Open.
 */
#include "testing/mariadb/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "testing/mariadb/child_process.h"
#include "text/duration.h"
#include "text/quote.h"

namespace bw::testing::mariadb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every server directory starts with this prefix, which is how RemoveAbandonedDirs picks
// candidates for cleanup.
constexpr std::string_view kDirPrefix = "bw-mariadb.";
// Used only when Options.port is 0; each retry picks a fresh port after the previous one turned
// out taken.
constexpr int kPortAttempts = 5;
constexpr auto kBootstrapTimeout = std::chrono::seconds(120);
// Used both for an overrunning bootstrap and for stopping the server: SIGTERM, up to this long,
// then SIGKILL.
constexpr auto kStopGrace = std::chrono::seconds(20);
// Pause between readiness probes; the pause ends early if the server exits.
constexpr auto kReadyPollInterval = std::chrono::milliseconds(20);
// Unix socket paths are limited to 108 bytes including the terminator.
constexpr std::size_t kMaxSocketPath = 100;

// Options shared by the bootstrap and the server: small buffers so both start
// in well under a second, and no durability the tests do not need.
const std::vector<std::string>& SmallServerArgs() {
  // A function-local static, built once on first call; C++11 makes that initialisation
  // thread-safe.
  static const std::vector<std::string> args = {
      "--innodb-buffer-pool-size=16M", "--innodb-log-file-size=8M",
      "--innodb-log-buffer-size=4M",   "--key-buffer-size=1M",
      "--aria-pagecache-buffer-size=8M", "--innodb-doublewrite=0",
      "--innodb-flush-log-at-trx-commit=2",
      // Never report anything anywhere.
      "--loose-feedback=OFF",
  };
  return args;
}

std::string ErrnoText(int err) { return std::strerror(err); }

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Finds a program on PATH or in the system folders (sbin is often not on a
// non-root PATH).
std::optional<std::string> FindProgram(std::string_view name) {
  // Only absolute PATH entries are kept, so "." or other relative entries are ignored. The system
  // folders come after PATH, and the first executable candidate wins even if a folder appears
  // twice.
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string dir; std::getline(ss, dir, ':');) {
      if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
    }
  }
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin", "/sbin"}) {
    dirs.emplace_back(dir);
  }
  for (const auto& dir : dirs) {
    std::string candidate = dir + "/" + std::string(name);
    if (Executable(candidate)) return candidate;
  }
  return std::nullopt;
}

// mariadb-install-db is a shell script that splits its arguments on spaces,
// so the directory may hold only plain characters.
bool PlainPath(std::string_view p) {
  // The path must be absolute and use only ASCII letters, digits, '/', '.', '_' and '-'. For
  // example, "/tmp/my dir" fails on the space.
  return !p.empty() && p[0] == '/' && std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '/' || c == '.' || c == '_' || c == '-';
  });
}

std::string TempBase() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr) {
    std::string base(tmpdir);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // Socket path length = base + '/' + prefix + the six characters mkdtemp fills in + 12 for
    // "/mysqld.sock". For "/tmp" that is 4 + 1 + 11 + 6 + 12 = 34.
    const std::size_t socket_path_len = base.size() + 1 + kDirPrefix.size() + 6 + 12;
    // TMPDIR is used only if it is plain, short enough for the socket path, and an existing
    // directory; otherwise "/tmp" is used.
    if (PlainPath(base) && socket_path_len <= kMaxSocketPath && fs::is_directory(base)) return base;
  }
  return "/tmp";
}

// The start time of a process (field 22 of /proc/PID/stat), which tells a
// live process from a later one reusing its pid.
std::optional<std::string> ProcessStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // A vanished process or a missing /proc makes the read fail, giving nullopt.
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name (field 2) may hold spaces and parentheses; fields after
  // it start past the last ')'.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The first token after ')' is field 3, so the loop reads fields 3 through 22 and leaves field
  // 22 in `field`.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  return field;
}

std::string OwnerLine() {
  pid_t self = getpid();
  // The record is "<pid> <start>", with "?" when the start time cannot be read. The sweep skips
  // directories whose record holds "?".
  return std::to_string(self) + " " + ProcessStartTime(self).value_or("?");
}

// Removes directories left by test processes that died without stopping
// their server (the server itself died with them). Only our own user's
// directories with an owner record naming a process that is gone are touched.
void RemoveAbandonedDirs(const std::string& base) {
  // Without /proc every owner would look gone.
  if (!ProcessStartTime(getpid())) return;
  std::error_code ec;
  // Iteration errors end the loop quietly instead of throwing, so the sweep never fails Start.
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // rfind at position 0 is a prefix test.
    if (name.rfind(kDirPrefix, 0) != 0) continue;
    struct stat st {};
    // lstat does not follow a symlink bearing the prefix, so such a link is skipped. The uid check
    // leaves other users' directories alone.
    if (lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
      continue;
    }
    std::ifstream owner(it->path() / "owner");
    long pid = 0;
    std::string start;
    // A missing or malformed owner file leaves the directory in place. This includes one just
    // created by another process that has not yet written the file.
    if (!(owner >> pid >> start) || pid <= 0 || start == "?") continue;
    auto live_start = ProcessStartTime(static_cast<pid_t>(pid));
    // Same pid and same start time means the owner still runs. A different start time means the
    // pid was reused, so the directory counts as abandoned.
    if (live_start && *live_start == start) continue;
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);
  }
}

Result<std::string> MakeTempDir() {
  const std::string base = TempBase();
  RemoveAbandonedDirs(base);
  std::string templ = base + "/" + std::string(kDirPrefix) + "XXXXXX";
  // mkdtemp rewrites the XXXXXX in templ's buffer and creates the directory with mode 0700, so
  // templ ends up holding the final path.
  if (mkdtemp(templ.data()) == nullptr) {
    return Fail("mariadb: mkdtemp in " + base + ": " + ErrnoText(errno));
  }
  std::ofstream owner(templ + "/owner");
  owner << OwnerLine() << "\n";
  if (!owner.flush()) return Fail("mariadb: cannot write " + templ + "/owner");
  return templ;
}

Result<std::string> CurrentUserName() {
  // The effective user's name becomes both --user and the admin account that authenticates by
  // socket credentials.
  struct passwd* pw = getpwuid(geteuid());
  if (pw == nullptr || pw->pw_name == nullptr || pw->pw_name[0] == '\0') {
    return Fail("mariadb: no user name for uid " + std::to_string(geteuid()));
  }
  return std::string(pw->pw_name);
}

// A port nobody listens on right now. Another process may take it before the
// server binds it; Start then tries again with another.
Result<int> FreeLoopbackPort() {
  // Binding port 0 on loopback lets the kernel pick an unused port, which getsockname then reads.
  // The socket is closed at once, so the port is only known to be free at that moment.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("mariadb: socket: " + ErrnoText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved before close can overwrite it.
    int err = errno;
    close(fd);
    return Fail("mariadb: picking a free port: " + ErrnoText(err));
  }
  close(fd);
  return ntohs(addr.sin_port);
}

std::uintmax_t FileSize(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // A missing file counts as size 0, so a log that does not exist yet gives offset 0.
  return ec ? 0 : size;
}

// The file's content from byte `from` on.
std::string ReadFrom(const std::string& path, std::uintmax_t from) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(from));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The last whole lines of a file, at most max_bytes of them.
std::string Tail(const std::string& path, std::size_t max_bytes) {
  std::uintmax_t size = FileSize(path);
  // With a 10000-byte file and max_bytes 4096, reading starts at byte 5904. The partial first line
  // is then dropped, and a window without any newline yields empty text.
  std::uintmax_t from = size > max_bytes ? size - max_bytes : 0;
  std::string text = ReadFrom(path, from);
  if (from > 0) {
    std::size_t nl = text.find('\n');
    text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string Indented(const std::string& text) {
  // An explicit marker keeps an error message from ending with nothing after "ends with:".
  if (text.empty()) return "  (empty)";
  std::string out = "  ";
  for (char c : text) {
    out += c;
    // Two spaces follow each newline so every line is indented. Tail strips trailing newlines, so
    // no dangling indent is left at the end.
    if (c == '\n') out += "  ";
  }
  return out;
}

void InitLibrary() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait for the single library initialisation, which
  // runs before any mysql_init.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

struct ConnectParams {
  std::string user;
  std::string password;
  std::string database;
  Transport transport = Transport::kTcp;
  std::string host;
  int port = 0;
  std::string socket_path;
  // Launch lowers this to 2 seconds for its readiness probes.
  unsigned int connect_timeout_s = 10;
};

Result<Connection> Open(const ConnectParams& p) {
  InitLibrary();
  Connection conn(mysql_init(nullptr));
  if (!conn) return Fail("mariadb: mysql_init: out of memory");
  unsigned int connect_timeout = p.connect_timeout_s;
  // Read and write timeouts of 120 seconds make a hung server fail the call instead of blocking
  // the test forever.
  unsigned int io_timeout = 120;
  // The protocol is forced so the client neither swaps "localhost" for the socket nor the socket
  // for TCP on its own.
  unsigned int protocol = p.transport == Transport::kTcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_options(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(conn.get(), MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_options(conn.get(), MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  mysql_options(conn.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(conn.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const bool tcp = p.transport == Transport::kTcp;
  // TCP uses host and port; the socket uses "localhost" with the socket path. An empty database
  // passes nullptr, so no default schema is selected.
  MYSQL* ok = mysql_real_connect(conn.get(), tcp ? p.host.c_str() : "localhost", p.user.c_str(),
                                 p.password.c_str(), p.database.empty() ? nullptr : p.database.c_str(),
                                 tcp ? static_cast<unsigned int>(p.port) : 0,
                                 tcp ? nullptr : p.socket_path.c_str(), 0);
  if (ok == nullptr) {
    const std::string where =
        tcp ? p.host + ":" + std::to_string(p.port) : "socket " + p.socket_path;
    // The message names the user and destination but not the password. The client's error number
    // becomes the Error's code, so callers can compare it, as the tests do with 1045.
    return Fail(Error("mariadb: connect as " + text::Quote(p.user) + " to " + where + ": " +
                          mysql_error(conn.get()),
                      static_cast<int>(mysql_errno(conn.get()))));
  }
  return conn;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(const Options& options) {
  auto mariadbd = FindProgram("mariadbd");
  auto install_db = FindProgram("mariadb-install-db");
  // If both programs are missing, only mariadbd is named.
  if (!mariadbd || !install_db) {
    return Fail(std::string("mariadb: ") + (mariadbd ? "mariadb-install-db" : "mariadbd") +
                " not found; the mariadb-server package provides it (scripts/setup.sh installs it)");
  }
  auto user = CurrentUserName();
  if (!user) return Fail(user.error());
  auto dir = MakeTempDir();
  if (!dir) return Fail(dir.error());

  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Server> server(new Server());
  server->admin_user_ = *user;
  server->dir_ = *dir;
  server->data_dir_ = *dir + "/data";
  server->tmp_dir_ = *dir + "/tmp";
  server->files_dir_ = *dir + "/files";
  server->socket_path_ = *dir + "/mysqld.sock";
  server->error_log_ = *dir + "/error.log";
  for (const auto& sub : {server->tmp_dir_, server->files_dir_}) {
    if (mkdir(sub.c_str(), 0700) != 0) return Fail("mariadb: mkdir " + sub + ": " + ErrnoText(errno));
  }
  // From here on the destructor removes the directory on any failure.
  if (Status st = server->Bootstrap(*install_db, kBootstrapTimeout); !st) return Fail(st.error());
  if (Status st = server->Launch(*mariadbd, options); !st) return Fail(st.error());
  return server;
}

Status Server::Bootstrap(const std::string& install_db, std::chrono::nanoseconds timeout) {
  // The installer's own output goes to bootstrap.log and its embedded server's log to
  // bootstrap-error.log; both are quoted on failure.
  const std::string output = dir_ + "/bootstrap.log";
  const std::string server_log = dir_ + "/bootstrap-error.log";
  std::vector<std::string> argv = {
      install_db,
      "--no-defaults",
      "--datadir=" + data_dir_,
      "--tmpdir=" + tmp_dir_,
      "--log-error=" + server_log,
      "--user=" + admin_user_,
      // The administrative account authenticates by the socket's peer
      // credentials: it has no password to leak, and TCP cannot reach it.
      "--auth-root-authentication-method=socket",
      "--auth-root-socket-user=" + admin_user_,
      "--skip-test-db",
      "--skip-name-resolve",
  };
  const auto& small = SmallServerArgs();
  argv.insert(argv.end(), small.begin(), small.end());

  const auto begin = Clock::now();
  auto child = ChildProcess::Spawn({argv, output});
  if (!child) return Fail(child.error().Wrap("mariadb: bootstrap"));
  std::optional<int> status = (*child)->WaitFor(timeout);
  // The overrunning installer is stopped before reporting. Its Stop result is ignored because an
  // error is already being returned.
  if (!status) {
    (void)(*child)->Stop(kStopGrace);
    return Fail("mariadb: mariadb-install-db did not finish within " +
                text::FormatDuration(timeout) + "; its output ends with:\n" +
                Indented(Tail(output, 4096)));
  }
  times_.bootstrap = Clock::now() - begin;
  // A non-zero wait status covers both a non-zero exit and death by a signal; DescribeStatus words
  // either.
  if (*status != 0) {
    return Fail("mariadb: mariadb-install-db " + ChildProcess::DescribeStatus(*status) +
                "; its output ends with:\n" + Indented(Tail(output, 2048)) +
                "\nserver log:\n" + Indented(Tail(server_log, 4096)));
  }
  return Ok();
}

Status Server::Launch(const std::string& mariadbd, const Options& options) {
  std::string last_failure;
  // A fixed port gets one attempt; only a port chosen by FreeLoopbackPort is retried.
  const int attempts = options.port != 0 ? 1 : kPortAttempts;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (options.port != 0) {
      port_ = options.port;
    } else {
      auto port = FreeLoopbackPort();
      if (!port) return Fail(port.error());
      port_ = *port;
    }
    std::vector<std::string> argv = {
        mariadbd,
        "--no-defaults",  // must come first: never read /etc/mysql
        "--user=" + admin_user_,
        "--datadir=" + data_dir_,
        "--tmpdir=" + tmp_dir_,
        "--socket=" + socket_path_,
        "--pid-file=" + dir_ + "/mysqld.pid",
        "--log-error=" + error_log_,
        "--bind-address=127.0.0.1",
        "--port=" + std::to_string(port_),
        "--skip-name-resolve",
        "--performance-schema=ON",
        // The server runs as root in CI: keep its file access inside its own
        // directory, and never read client files.
        "--secure-file-priv=" + files_dir_,
        "--local-infile=0",
        "--max-connections=100",
    };
    const auto& small = SmallServerArgs();
    argv.insert(argv.end(), small.begin(), small.end());
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());

    // Each attempt appends to the same error log. Starting from the current size means only this
    // attempt's lines are searched for "Address already in use".
    const std::uintmax_t log_offset = FileSize(error_log_);
    const auto begin = Clock::now();
    const auto deadline = begin + options.start_timeout;
    auto child = ChildProcess::Spawn({argv, dir_ + "/mariadbd.out"});
    if (!child) return Fail(child.error().Wrap("mariadb: start"));
    // Held in process_ at once, so any later failure path, or the destructor, stops it.
    process_ = std::move(*child);

    std::string connect_error;
    for (;;) {
      // A zero timeout turns WaitFor into a non-blocking check of whether the child has ended.
      if (auto status = process_->WaitFor(std::chrono::nanoseconds(0))) {
        const std::string log = ReadFrom(error_log_, log_offset);
        process_.reset();
        if (log.find("Address already in use") != std::string::npos) {
          last_failure = "port " + std::to_string(port_) + " was taken";
          // Leaving the inner loop lets the outer loop try a new port, until the attempts run out.
          break;  // someone took the port between our probe and the server's bind
        }
        return Fail("mariadb: mariadbd " + ChildProcess::DescribeStatus(*status) +
                    " before accepting connections; " + error_log_ + " ends with:\n" +
                    Indented(ErrorLogTail()));
      }
      // The probe connects over the socket as the admin account, which needs no password. Its
      // 2-second connect timeout keeps each probe short against the deadline.
      ConnectParams params;
      params.user = admin_user_;
      params.transport = Transport::kSocket;
      params.socket_path = socket_path_;
      params.connect_timeout_s = 2;
      auto conn = Open(params);
      if (conn) {
        // Readiness is measured from just before the spawn. The probe connection closes when conn
        // leaves scope.
        times_.ready = Clock::now() - begin;
        return Ok();
      }
      connect_error = conn.error().Text();
      // The deadline is checked only after a failed probe, so at least one probe always runs.
      if (Clock::now() >= deadline) {
        (void)process_->Stop(kStopGrace);
        process_.reset();
        return Fail("mariadb: server did not accept connections within " +
                    text::FormatDuration(options.start_timeout) + " (last attempt: " +
                    connect_error + "); " + error_log_ + " ends with:\n" +
                    Indented(ErrorLogTail()));
      }
      // Returns at once if the server exits meanwhile.
      process_->WaitFor(kReadyPollInterval);
    }
  }
  // Reached only when every attempt found its port taken.
  if (options.port != 0) return Fail("mariadb: " + last_failure);
  return Fail("mariadb: no free port after " + std::to_string(kPortAttempts) +
              " attempts (" + last_failure + ")");
}

Server::~Server() { (void)Stop(); }

Status Server::Stop() {
  // stopped_ is set before the work, so Stop acts at most once. After a failed stop, later calls,
  // including the destructor's, return Ok without retrying.
  if (stopped_) return Ok();
  stopped_ = true;
  if (process_) {
    auto status = process_->Stop(kStopGrace);
    if (!status) {
      // Keep the directory: a server that could not be ended may still use it.
      return Fail(status.error().Wrap("mariadb: stop"));
    }
    process_.reset();
  }
  std::error_code ec;
  // The error_code overload reports failure instead of throwing.
  fs::remove_all(dir_, ec);
  if (ec) return Fail("mariadb: remove " + dir_ + ": " + ec.message());
  return Ok();
}

// Returns -1 when no child is held, as after Stop.
pid_t Server::Pid() const { return process_ ? process_->Pid() : -1; }

Result<Connection> Server::ConnectAdmin() const {
  return Connect(admin_user_, "", Transport::kSocket);
}

Result<Connection> Server::Connect(std::string_view user, std::string_view password,
                                   Transport transport, std::string_view database) const {
  // Host, port and socket path come from the server. Open ignores host and port for the socket and
  // the socket path for TCP.
  ConnectParams params;
  params.user = std::string(user);
  params.password = std::string(password);
  params.database = std::string(database);
  params.transport = transport;
  params.host = host_;
  params.port = port_;
  params.socket_path = socket_path_;
  return Open(params);
}

Status Server::CreateUser(std::string_view name, std::string_view password,
                          const std::vector<std::string>& grants, std::string_view host) const {
  if (name.empty()) return Fail("mariadb: create user: empty name");
  auto conn = ConnectAdmin();
  if (!conn) return Fail(conn.error());
  MYSQL* c = conn->get();
  // Name and host are escaped through the admin connection, so quotes or backslashes cannot end
  // the literal. With the default host, bw_probe becomes 'bw_probe'@'%'.
  const std::string account = QuoteString(c, name) + "@" + QuoteString(c, host);
  const std::string shown = text::Quote(std::string(name) + "@" + std::string(host));
  // The server's message for this statement could quote it, password and
  // all, so only the error number is passed on.
  const std::string create =
      "CREATE OR REPLACE USER " + account + " IDENTIFIED BY " + QuoteString(c, password);
  // The statement is sent with an explicit length rather than as a C string.
  if (mysql_real_query(c, create.data(), create.size()) != 0) {
    const int code = static_cast<int>(mysql_errno(c));
    return Fail(Error("mariadb: create user " + shown + ": server error " + std::to_string(code),
                      code));
  }
  for (const auto& grant : grants) {
    // Grant texts are inserted verbatim. The first failing grant stops the loop, and the user and
    // any earlier grants remain.
    if (Status st = Exec(c, "GRANT " + grant + " TO " + account); !st) {
      return Fail(st.error().Wrap("mariadb: grant to " + shown));
    }
  }
  return Ok();
}

std::string Server::ErrorLogTail(std::size_t max_bytes) const { return Tail(error_log_, max_bytes); }

Result<std::unique_ptr<Server>> StartPrepared(const Options& options, const std::vector<Account>& accounts,
                                              const std::vector<std::string>& statements) {
  auto server = Server::Start(options);
  if (!server) return Fail(server.error());
  for (const Account& a : accounts) {
    // Any early return drops the unique_ptr, whose destructor stops the server and removes its
    // directory.
    if (Status st = (*server)->CreateUser(a.name, a.password, a.grants); !st) return Fail(st.error());
  }
  // No admin connection is opened when there are no statements.
  if (statements.empty()) return server;
  auto admin = (*server)->ConnectAdmin();
  if (!admin) return Fail(admin.error());
  for (const std::string& sql : statements) {
    if (Status st = Exec(admin->get(), sql); !st) return Fail(st.error().Wrap("mariadb: prepare " + text::Quote(sql)));
  }
  return server;
}

Result<Server*> Shared() {
  struct Holder {
    std::mutex mu;
    std::unique_ptr<Server> server;  // guarded by mu
    std::optional<Error> error;      // guarded by mu
  };
  // Destroyed at process exit, which stops the server.
  static Holder holder;
  // Holding the lock across Start makes concurrent first callers wait for the one start instead of
  // launching their own.
  std::lock_guard<std::mutex> lock(holder.mu);
  if (holder.server) return holder.server.get();
  if (holder.error) return Fail(*holder.error);
  auto server = Server::Start();
  if (!server) {
    // The failure is remembered, so later calls return it without trying again.
    holder.error = server.error();
    return Fail(server.error());
  }
  holder.server = std::move(*server);
  return holder.server.get();
}

Status Exec(MYSQL* conn, std::string_view sql) {
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) {
    return Fail(Error(std::string("mariadb: ") + mysql_error(conn),
                      static_cast<int>(mysql_errno(conn))));
  }
  // Drain a result set the statement may have produced.
  if (MYSQL_RES* res = mysql_store_result(conn)) mysql_free_result(res);
  // After mysql_store_result gives nothing, a zero error number means no result set, and a
  // non-zero one means retrieval failed.
  if (mysql_errno(conn) != 0) {
    return Fail(Error(std::string("mariadb: ") + mysql_error(conn),
                      static_cast<int>(mysql_errno(conn))));
  }
  return Ok();
}

Result<std::optional<std::string>> QueryValue(MYSQL* conn, std::string_view sql) {
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) {
    return Fail(Error(std::string("mariadb: ") + mysql_error(conn),
                      static_cast<int>(mysql_errno(conn))));
  }
  MYSQL_RES* res = mysql_store_result(conn);
  if (res == nullptr) {
    if (mysql_errno(conn) != 0) {
      return Fail(Error(std::string("mariadb: ") + mysql_error(conn),
                        static_cast<int>(mysql_errno(conn))));
    }
    return Fail("mariadb: statement returned no result set");
  }
  // Frees the result set on every return path below.
  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> owned(res, mysql_free_result);
  MYSQL_ROW row = mysql_fetch_row(res);
  if (row == nullptr) return Fail(kNoRows);
  // A result with no columns, or a NULL first column, yields an empty optional.
  if (mysql_num_fields(res) == 0 || row[0] == nullptr) return std::optional<std::string>();
  unsigned long* lengths = mysql_fetch_lengths(res);
  // Lengths from mysql_fetch_lengths keep values containing NUL bytes whole.
  return std::optional<std::string>(std::string(row[0], lengths[0]));
}

std::string QuoteString(MYSQL* conn, std::string_view s) {
  // Escaping at most doubles each byte, plus a terminator, so the buffer holds 2n+1. For "a'b"
  // that is 7 bytes, and it is then cut to the returned length.
  std::string out(s.size() * 2 + 1, '\0');
  unsigned long n = mysql_real_escape_string(conn, out.data(), s.data(), s.size());
  out.resize(n);
  return "'" + out + "'";
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    // Each backquote is doubled; for example, a`b becomes `a``b`.
    if (c == '`') out += '`';
    out += c;
  }
  out += "`";
  return out;
}

Result<int> MakeDeadlock(MYSQL* a, MYSQL* b, const std::string& firstA, const std::string& firstB,
                         const std::string& secondA, const std::string& secondB) {
  // The first statements run in a fixed order on the caller's thread: a begins and runs firstA,
  // then b begins and runs firstB.
  for (auto [conn, sql] : {std::pair{a, std::string("BEGIN")}, std::pair{a, firstA}, std::pair{b, std::string("BEGIN")},
                           std::pair{b, firstB}}) {
    if (auto st = Exec(conn, sql); !st) return Fail(st.error().Wrap(sql));
  }
  Status resultA;
  // a's second statement may block on a row b holds, so it runs on its own thread while b's runs
  // here.
  std::thread waiter([&] { resultA = Exec(a, secondA); });
  // The survivor's statement returns once the victim is rolled back.
  const Status resultB = Exec(b, secondB);
  // b's transaction ends before the join. a's ROLLBACK must wait until after the join, because the
  // thread uses a's connection until then.
  const Status rollbackB = Exec(b, "ROLLBACK");
  waiter.join();
  const Status rollbackA = Exec(a, "ROLLBACK");
  if (!rollbackA || !rollbackB) return Fail("mariadb: rollback after the deadlock failed");
  // Both succeeding or both failing is an error; exactly one session must have been rolled back.
  if (resultA.has_value() == resultB.has_value()) return Fail("mariadb: not exactly one session was rolled back");
  // If a's statement failed, resultA is false and 0 is returned, naming a as the victim.
  return resultA ? 1 : 0;
}

}  // namespace bw::testing::mariadb
