// The stand-ins of a local run (test support; never shipped): everything the
// agent talks to, on loopback, in one process.
//
//   bw-local-standins [--idle] [--discard] [--stream FILE] [--api-port N]
//                     [--udp-port N] [--db-port N] DIR
//
// Starts, in this order:
//  - a throwaway MariaDB (testing/mariadb) with a monitoring account and a
//    little activity (a table written and read a few times a second; none
//    with --idle);
//  - the fake API (testing/fakeapi); every request it receives is appended
//    to DIR/api-requests.log as one line: method, path, and the body;
//  - a UDP listener on a loopback port that writes every datagram it
//    receives to the stream file (default DIR/metrics.log) and prints one
//    line per second that a person can read: the time, the metric lines
//    received in that second and a few headline values of the text protocol
//    (with --discard it only receives them: binary messages are not for a
//    terminal).
// The ports are free ones unless given. Writes the credentials file
// DIR/credentials.json and then one line
//   ready API_URL UDP_ADDRESS MARIADB_SOCKET
// on standard output, the per-second lines after it; the socket takes the
// operating-system user running this as the server's administrator. Runs
// until SIGINT or SIGTERM, then stops everything it started.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/fakeapi/server.h"
#include "testing/mariadb/server.h"

namespace {

using namespace std::chrono_literals;
namespace fakeapi = bw::testing::fakeapi;
namespace mariadb = bw::testing::mariadb;

constexpr char kUser[] = "bw_monitor";
constexpr char kPassword[] = "local-run-only";

std::atomic<bool> stopping{false};

[[noreturn]] void die(const std::string& why) {
  std::cerr << "bw-local-standins: " << why << std::endl;
  std::_Exit(1);
}

void query(MYSQL* conn, const std::string& sql) {
  if (mysql_query(conn, sql.c_str()) != 0) return;
  if (MYSQL_RES* r = mysql_store_result(conn)) mysql_free_result(r);
}

// A little steady activity so the server's counters move.
void activity(const mariadb::Server& db) {
  auto conn = db.ConnectAdmin();
  if (!conn) die("activity: " + conn.error().Text());
  MYSQL* c = conn->get();
  query(c, "CREATE DATABASE IF NOT EXISTS shop");
  query(c, "CREATE TABLE IF NOT EXISTS shop.orders (id INT AUTO_INCREMENT PRIMARY KEY, amount INT, note VARCHAR(64))");
  for (int i = 0; !stopping; ++i) {
    query(c, "INSERT INTO shop.orders (amount, note) VALUES (" + std::to_string(i % 97) + ", 'order')");
    query(c, "SELECT COUNT(*), SUM(amount) FROM shop.orders WHERE amount > " + std::to_string(i % 50));
    query(c, "SELECT * FROM shop.orders ORDER BY id DESC LIMIT 5");
    if (i % 10 == 0) query(c, "DELETE FROM shop.orders WHERE id < " + std::to_string(i - 500));
    std::this_thread::sleep_for(200ms);
  }
}

// Appends each request the fake API received to the log, in order.
void logRequests(const fakeapi::Server& api, const std::string& path) {
  std::ofstream out(path, std::ios::app);
  size_t written = 0;
  while (!stopping) {
    api.WaitForRequests(written + 1, 200ms);
    const auto reqs = api.Requests();
    for (; written < reqs.size(); ++written) {
      const fakeapi::Request& r = reqs[written];
      out << r.method << " " << r.target << " " << r.body << "\n";
    }
    out.flush();
  }
}

int udpListener(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("udp socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    die("udp bind to port " + std::to_string(port) + ": " + std::strerror(errno));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// The headline values of the per-second line: the metric, its label, and
// whether it is a running total shown as its change per second.
struct Headline {
  const char* metric;
  const char* label;
  bool perSecond;
};
constexpr Headline kHeadlines[] = {
    {"mysql.status.questions", "questions/s", true},
    {"mysql.status.threads_running", "threads_running", false},
    {"mysql.status.threads_connected", "connections", false},
    {"mysql.status.slow_queries", "slow_queries", false},
};

// One wall-clock second of text-protocol lines, told as one line.
class Summary {
 public:
  // Takes the lines of one datagram: "[host ]name value type".
  void Add(std::string_view text) {
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (line.empty()) continue;
      ++lines_;
      const size_t typeAt = line.rfind(' ');
      if (typeAt == std::string_view::npos) continue;
      const size_t valueAt = line.rfind(' ', typeAt - 1);
      if (valueAt == std::string_view::npos) continue;
      std::string_view value = line.substr(valueAt + 1, typeAt - valueAt - 1);
      std::string_view name = line.substr(0, valueAt);
      if (const size_t sp = name.rfind(' '); sp != std::string_view::npos) name.remove_prefix(sp + 1);
      for (size_t i = 0; i < std::size(kHeadlines); ++i) {
        if (name != kHeadlines[i].metric) continue;
        double v = 0;
        if (std::from_chars(value.data(), value.data() + value.size(), v).ec == std::errc()) now_[i] = v;
      }
    }
  }

  // The line of the second that ends now, and a fresh start for the next.
  std::string Line(std::time_t second) {
    char clock[16];
    std::tm tm{};
    ::localtime_r(&second, &tm);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    std::string out = std::string(clock) + "  " + std::to_string(lines_) + " metrics";
    for (size_t i = 0; i < std::size(kHeadlines); ++i) {
      std::string shown = "-";
      if (now_[i] && kHeadlines[i].perSecond) {
        if (last_[i]) shown = number(*now_[i] - *last_[i]);
      } else if (now_[i]) {
        shown = number(*now_[i]);
      }
      out += "  " + std::string(kHeadlines[i].label) + " " + shown;
      if (now_[i]) last_[i] = now_[i];
      now_[i].reset();
    }
    lines_ = 0;
    return out;
  }

 private:
  static std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
  }

  size_t lines_ = 0;
  std::optional<double> now_[std::size(kHeadlines)];
  std::optional<double> last_[std::size(kHeadlines)];
};

// Receives datagrams until the stop: every one into the stream file, and
// one summary line per wall-clock second on standard output.
void receiveDatagrams(int fd, bool discard, const std::string& streamPath) {
  std::ofstream stream;
  if (!discard) {
    stream.open(streamPath, std::ios::app);
    if (!stream) die("cannot write " + streamPath);
  }
  Summary summary;
  char buf[65536];
  std::time_t second = std::time(nullptr);
  while (!stopping) {
    const auto now = std::chrono::system_clock::now();
    const auto next = std::chrono::system_clock::from_time_t(second + 1);
    if (now >= next) {
      if (!discard) {
        std::cout << summary.Line(second) << std::endl;
        stream.flush();
      }
      second = std::chrono::system_clock::to_time_t(now);
      continue;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(wait, 200))) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || discard) continue;
    std::string_view text(buf, static_cast<size_t>(n));
    stream << text;
    if (!text.empty() && text.back() != '\n') stream << '\n';
    summary.Add(text);
  }
}

// A port given as a number from 1 to 65535, or die.
uint16_t portArg(const std::string& flag, const std::string& value) {
  int v = 0;
  auto r = std::from_chars(value.data(), value.data() + value.size(), v);
  if (r.ec != std::errc() || r.ptr != value.data() + value.size() || v < 1 || v > 65535) {
    die(flag + ": not a port: " + value);
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  bool idle = false;
  bool discard = false;
  std::string dir;
  std::string streamPath;
  uint16_t apiPort = 0;
  uint16_t udpPort = 0;
  uint16_t dbPort = 0;
  bool usage = false;
  for (int i = 1; i < argc && !usage; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--idle") {
      idle = true;
    } else if (arg == "--discard") {
      discard = true;
    } else if (arg == "--stream" && hasValue) {
      streamPath = argv[++i];
    } else if (arg == "--api-port" && hasValue) {
      apiPort = portArg(arg, argv[++i]);
    } else if (arg == "--udp-port" && hasValue) {
      udpPort = portArg(arg, argv[++i]);
    } else if (arg == "--db-port" && hasValue) {
      dbPort = portArg(arg, argv[++i]);
    } else if (dir.empty() && !arg.starts_with("-")) {
      dir = arg;
    } else {
      usage = true;
    }
  }
  if (dir.empty() || usage) {
    die("usage: bw-local-standins [--idle] [--discard] [--stream FILE] [--api-port N] [--udp-port N] "
        "[--db-port N] DIR");
  }
  if (streamPath.empty()) streamPath = dir + "/metrics.log";

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // read below; threads inherit the mask

  mariadb::Options dbOptions;
  dbOptions.port = dbPort;
  auto db = mariadb::Server::Start(dbOptions);
  if (!db) die("mariadb: " + db.error().Text());
  if (auto st = (*db)->CreateUser(kUser, kPassword,
                                  {"PROCESS, REPLICATION CLIENT, SELECT ON *.*", "SELECT ON performance_schema.*"});
      !st) {
    die("monitoring user: " + st.error().Text());
  }
  nlohmann::json creds = {{"user", kUser}, {"pass", kPassword}, {"host", (*db)->Host()},
                          {"port", std::to_string((*db)->Port())}};
  std::ofstream(dir + "/credentials.json") << creds.dump() << "\n";

  fakeapi::Options apiOptions;
  apiOptions.port = apiPort;
  auto api = fakeapi::Server::Start(apiOptions);
  if (!api) die("fake api: " + api.error().Text());

  const int udp = udpListener(udpPort);

  std::thread t1;
  if (!idle) t1 = std::thread(activity, std::cref(**db));
  std::thread t2(logRequests, std::cref(**api), dir + "/api-requests.log");
  // "ready" is the first line of standard output; the per-second lines
  // follow it.
  std::cout << "ready " << (*api)->BaseURL() << " 127.0.0.1:" << udpPort << " " << (*db)->SocketPath()
            << std::endl;
  std::thread t3(receiveDatagrams, udp, discard, streamPath);

  std::cerr << "bw-local-standins: MariaDB on " << (*db)->Host() << ":" << (*db)->Port() << " (data in "
            << (*db)->Dir() << "), API requests in " << dir << "/api-requests.log" << std::endl;

  int sig = 0;
  sigwait(&set, &sig);
  stopping = true;
  if (t1.joinable()) t1.join();
  t2.join();
  t3.join();
  ::close(udp);
  api->reset();
  (void)(*db)->Stop();
  return 0;
}
