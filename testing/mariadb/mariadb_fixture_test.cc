/*
 * Integration tests for the MariaDB fixture. The first test uses the shared server: a created user
 * reaches it over TCP and gets only its grants, while the administrative account is refused over
 * TCP and answers over the socket. The second starts a private server and checks that Stop ends
 * its process and deletes its directory. The third passes an option mariadbd rejects and checks
 * that Start fails and quotes the server's error log. The users the first test creates stay on the
 * shared server for later tests in the same binary.
 */
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/mariadb/server.h"

namespace {

namespace mdb = bw::testing::mariadb;
using ::testing::HasSubstr;

// Folds a query result into one comparable string: the value, "NULL" for SQL NULL, or "error: "
// plus the error text. A failed expectation then shows what the server said.
std::string Value(MYSQL* conn, const char* sql) {
  auto v = mdb::QueryValue(conn, sql);
  if (!v) return "error: " + v.error().Text();
  return v->value_or("NULL");
}

TEST(MariadbFixture, CreatedUserQueriesServerOverTcp) {
  auto server = mdb::Shared();
  ASSERT_TRUE(server) << server.error().Text();
  mdb::Server& s = **server;
  // The phase durations are recorded in milliseconds. On the shared server they describe its one
  // start, whichever test triggered it.
  RecordProperty("bootstrap_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(s.Times().bootstrap).count()));
  RecordProperty("ready_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(s.Times().ready).count()));

  // Quotes, a backslash and a comment marker: a password that naive quoting breaks.
  const std::string password = "pw'\\\"; -- x";
  auto created = s.CreateUser("bw_probe", password, {"SELECT ON performance_schema.*"});
  ASSERT_TRUE(created) << created.error().Text();

  auto conn = s.Connect("bw_probe", password, mdb::Transport::kTcp);
  ASSERT_TRUE(conn) << conn.error().Text();
  MYSQL* c = conn->get();
  // The client's host info confirms the connection really went over TCP to the loopback address
  // and not through the socket.
  EXPECT_EQ(std::string(mysql_get_host_info(c)), "127.0.0.1 via TCP/IP");
  EXPECT_THAT(Value(c, "SELECT @@version"), HasSubstr("MariaDB"));
  // The matched account shows '%' because that is CreateUser's default host.
  EXPECT_EQ(Value(c, "SELECT CURRENT_USER()"), "bw_probe@%");
  EXPECT_EQ(Value(c, "SELECT @@performance_schema"), "1");
  EXPECT_EQ(Value(c, "SELECT @@port"), std::to_string(s.Port()));
  EXPECT_EQ(Value(c, "SELECT @@bind_address"), "127.0.0.1");
  // The grant took effect: performance_schema is readable, other schemas are not.
  EXPECT_THAT(Value(c, "SELECT COUNT(*) FROM performance_schema.setup_consumers"),
              ::testing::Not(HasSubstr("error")));
  auto denied = mdb::QueryValue(c, "SELECT COUNT(*) FROM mysql.user");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Code(), 1142);  // ER_TABLEACCESS_DENIED_ERROR

  auto wrong = s.Connect("bw_probe", "not the password", mdb::Transport::kTcp);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Code(), 1045);  // ER_ACCESS_DENIED_ERROR
  // The rejected password must not be echoed back in the error text.
  EXPECT_THAT(wrong.error().Text(), ::testing::Not(HasSubstr("not the password")));

  // The administrative account exists only behind the socket.
  auto admin_tcp = s.Connect(s.AdminUser(), "", mdb::Transport::kTcp);
  ASSERT_FALSE(admin_tcp);
  // ER_ACCESS_DENIED_ERROR, ER_HOST_NOT_PRIVILEGED or ER_ACCESS_DENIED_NO_PASSWORD_ERROR
  EXPECT_THAT(admin_tcp.error().Code(), ::testing::AnyOf(1045, 1130, 1698));
  auto admin = s.ConnectAdmin();
  ASSERT_TRUE(admin) << admin.error().Text();
  // Apart from bw_probe, every account must be bound to localhost, so the bootstrap left no other
  // network-reachable account.
  EXPECT_EQ(Value(admin->get(),
                  "SELECT COUNT(*) FROM mysql.user WHERE host <> 'localhost' AND user <> 'bw_probe'"),
            "0");
}

TEST(MariadbFixture, StopEndsServerAndRemovesItsDirectory) {
  auto server = mdb::Server::Start();
  ASSERT_TRUE(server) << server.error().Text();
  const pid_t pid = (*server)->Pid();
  const std::string dir = (*server)->Dir();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(std::filesystem::exists((*server)->SocketPath()));

  auto stopped = (*server)->Stop();
  ASSERT_TRUE(stopped) << stopped.error().Text();
  // Stop reaped it, so the pid names no process (barring immediate reuse).
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(MariadbFixture, ServerThatCannotStartReportsItsErrorLog) {
  mdb::Options options;
  // An unknown option makes mariadbd exit at startup. This exercises the path in Launch where the
  // child ends before any connection succeeds.
  options.extra_args = {"--bw-no-such-option=1"};
  auto server = mdb::Server::Start(options);
  ASSERT_FALSE(server);
  EXPECT_THAT(server.error().Text(), HasSubstr("before accepting connections"));
  // The server's own words, from the tail of its error log.
  EXPECT_THAT(server.error().Text(), HasSubstr("unknown variable 'bw-no-such-option=1'"));
}

}  // namespace
