// The stand-ins of a local run (test support; never shipped): everything the
// agent talks to, on loopback, in one process.
//
//   bw-local-standins [--idle] [--discard] DIR
//
// Starts, in this order:
//  - a throwaway MariaDB (testing/mariadb) with a monitoring account and a
//    little activity (a table written and read a few times a second; none
//    with --idle);
//  - the fake API (testing/fakeapi); every request it receives is appended
//    to DIR/api-requests.log as one line: method, path, and the body;
//  - a UDP listener on a free loopback port that prints every datagram it
//    receives on standard output, one line per metric line (with --discard
//    it only receives them: binary messages are not for a terminal).
// Writes the credentials file DIR/credentials.json and then one line
//   ready API_URL UDP_ADDRESS MARIADB_SOCKET
// on standard output; the socket takes the operating-system user running
// this as the server's administrator. Runs until SIGINT or SIGTERM, then
// stops everything it started.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("udp bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

void printDatagrams(int fd, bool discard) {
  char buf[65536];
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || discard) continue;
    std::string text(buf, static_cast<size_t>(n));
    if (!text.empty() && text.back() != '\n') text += '\n';
    std::cout << text << std::flush;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool idle = false;
  bool discard = false;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--idle") {
      idle = true;
    } else if (arg == "--discard") {
      discard = true;
    } else if (dir.empty() && !arg.starts_with("-")) {
      dir = arg;
    } else {
      dir.clear();
      break;
    }
  }
  if (dir.empty()) die("usage: bw-local-standins [--idle] [--discard] DIR");

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // read below; threads inherit the mask

  auto db = mariadb::Server::Start();
  if (!db) die("mariadb: " + db.error().Text());
  if (auto st = (*db)->CreateUser(kUser, kPassword,
                                  {"PROCESS, REPLICATION CLIENT, SELECT ON *.*", "SELECT ON performance_schema.*"});
      !st) {
    die("monitoring user: " + st.error().Text());
  }
  nlohmann::json creds = {{"user", kUser}, {"pass", kPassword}, {"host", (*db)->Host()},
                          {"port", std::to_string((*db)->Port())}};
  std::ofstream(dir + "/credentials.json") << creds.dump() << "\n";

  auto api = fakeapi::Server::Start();
  if (!api) die("fake api: " + api.error().Text());

  uint16_t udpPort = 0;
  const int udp = udpListener(udpPort);

  std::thread t1;
  if (!idle) t1 = std::thread(activity, std::cref(**db));
  std::thread t2(logRequests, std::cref(**api), dir + "/api-requests.log");
  std::thread t3(printDatagrams, udp, discard);

  std::cout << "ready " << (*api)->BaseURL() << " 127.0.0.1:" << udpPort << " " << (*db)->SocketPath()
            << std::endl;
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
