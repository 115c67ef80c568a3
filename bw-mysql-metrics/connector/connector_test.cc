/*
 * Tests how ConnectionConfig turns a credential map and connector options into an sqldb::Config,
 * covering transport, the clear-text password permission, TLS, timeouts, session variables and the
 * query tag, and how custom DSN attributes override these. Further tests check the grammar
 * ParseCustomDSNAttributes accepts, the account and grant text helpers in internal, when read-only
 * transactions are used by server version, and the product and version number ReleaseOf reports.
 * Table-driven tests stream each case's name or input with every expectation, so a failure names
 * its row.
 */
#include "bw-mysql-metrics/connector/connector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bw::bw_mysql_metrics::connector {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Returns the first session variable with this name, or the marker "<unset>" when none is set, so
// a test can tell an absent variable from one set to an empty string.
std::string var(const sqldb::Config& c, std::string_view name) {
  for (const auto& [n, v] : c.session_vars) {
    if (n == name) return v;
  }
  return "<unset>";
}

// Under default options, clear text is expected only over a Unix socket, to a loopback host, or
// over TLS verified against a given CA; the socket case also gives a host and still expects the
// socket.
TEST(ConnectionConfig, TransportCleartextAndTLSChoices) {
  const ConnectorOptions opts;
  struct Case {
    std::string name;
    Creds creds;
    bool socket, cleartext, tls, verify;
  } cases[] = {
      {"socket", {{"unix", "/run/m.sock"}, {"host", "db1"}}, true, true, false, false},
      {"localhost", {{"host", "localhost"}, {"port", "3306"}}, false, true, false, false},
      {"127.0.0.1", {{"host", "127.0.0.1"}}, false, true, false, false},
      {"::1", {{"host", "::1"}}, false, true, false, false},
      {"remote", {{"host", "db1"}, {"port", "3306"}}, false, false, false, false},
      // TLS without a CA: encrypted, unverified, so no clear-text password.
      {"remote tls", {{"host", "db1"}, {"sslEnabled", "true"}}, false, false, true, false},
      // A CA given is a CA to verify against, also without client certificate.
      {"remote tls ca", {{"host", "db1"}, {"sslEnabled", "true"}, {"sslCA", "/ca.pem"}}, false, true, true, true},
      {"tls not exactly true", {{"host", "db1"}, {"sslEnabled", "TRUE"}, {"sslCA", "/ca.pem"}}, false, false, false,
       false},
  };
  // Whatever the transport, every case must get the same timeouts (60 s connect, 80 s read and
  // write), the three default session variables in this order, and the options' comment prefix as
  // session tag.
  for (const auto& c : cases) {
    auto cfg = ConnectionConfig(c.creds, opts);
    ASSERT_TRUE(cfg) << c.name;
    EXPECT_EQ(!cfg->unix_socket.empty(), c.socket) << c.name;
    EXPECT_EQ(cfg->allow_cleartext, c.cleartext) << c.name;
    EXPECT_EQ(cfg->tls.enabled, c.tls) << c.name;
    EXPECT_EQ(cfg->tls.verify, c.verify) << c.name;
    EXPECT_EQ(cfg->connect_timeout, std::chrono::seconds(60)) << c.name;
    EXPECT_EQ(cfg->read_timeout, std::chrono::seconds(80)) << c.name;
    EXPECT_EQ(cfg->write_timeout, std::chrono::seconds(80)) << c.name;
    EXPECT_THAT(cfg->session_vars,
                ElementsAre(Pair("sql_notes", "0"), Pair("autocommit", "1"), Pair("wait_timeout", "300")))
        << c.name;
    EXPECT_EQ(cfg->session_tag, opts.query_comment_prefix) << c.name;
  }
  // Checks that each credential key lands in its field, with the port parsed to a number.
  auto full = ConnectionConfig({{"host", "db1"}, {"port", "3307"}, {"user", "u"}, {"pass", "p"}, {"db", "d"},
                                {"sslEnabled", "true"}, {"sslCA", "/ca"}, {"sslCert", "/c"}, {"sslKey", "/k"}},
                               opts);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->host, "db1");
  EXPECT_EQ(full->port, 3307u);
  EXPECT_EQ(full->user, "u");
  EXPECT_EQ(full->password, "p");
  EXPECT_EQ(full->database, "d");
  EXPECT_EQ(full->tls.ca, "/ca");
  EXPECT_EQ(full->tls.cert, "/c");
  EXPECT_EQ(full->tls.key, "/k");
  // A port containing a letter makes ConnectionConfig fail instead of falling back to a default.
  EXPECT_FALSE(ConnectionConfig({{"host", "db1"}, {"port", "33o6"}}, opts));
}

TEST(ConnectionConfig, CustomAttributesOverrideParametersAndSessionVariables) {
  ConnectorOptions opts;
  // Items are separated by '|', the empty item between '||' is skipped, tls is applied as a
  // connection parameter, and interpolateParams must not become a session variable.
  opts.custom_dsn_attributes = "tls=skip-verify|wait_timeout=60||sql_mode='ANSI,NO_ZERO_DATE'|interpolateParams=false";
  auto cfg = ConnectionConfig({{"host", "db1"}}, opts);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->tls.enabled);
  EXPECT_FALSE(cfg->tls.verify);
  EXPECT_EQ(var(*cfg, "wait_timeout"), "60");
  // The quotes around the attribute's literal are stripped when it is stored as a session
  // variable.
  EXPECT_EQ(var(*cfg, "sql_mode"), "ANSI,NO_ZERO_DATE");
  EXPECT_EQ(var(*cfg, "interpolateParams"), "<unset>");
  // Clear-text passwords stay refused where they could be read on the way.
  opts.custom_dsn_attributes = "allowCleartextPasswords=true";
  // The attribute is ignored for a remote host without TLS but honoured for a loopback address.
  EXPECT_FALSE(ConnectionConfig({{"host", "db1"}}, opts)->allow_cleartext);
  EXPECT_TRUE(ConnectionConfig({{"host", "127.0.0.1"}}, opts)->allow_cleartext);
  // Verified TLS with the user's CA allows it, until a later attribute turns
  // verification or TLS off, in whichever order the attributes stand.
  const Creds verified = {{"host", "db1"}, {"sslEnabled", "true"}, {"sslCA", "/ca.pem"}};
  struct Case {
    std::string attrs;
    bool cleartext;
  } cases[] = {
      {"", true},
      {"tls=false", false},
      {"tls=skip-verify", false},
      {"tls=preferred", false},
      {"allowCleartextPasswords=true|tls=false", false},
      {"tls=false|allowCleartextPasswords=true", false},
      {"allowCleartextPasswords=false", false},
      {"tls=true|allowCleartextPasswords=true", true},
  };
  // Each row sets only the attributes string and checks the clear-text outcome for the same
  // verified-TLS credentials.
  for (const auto& c : cases) {
    opts.custom_dsn_attributes = c.attrs;
    EXPECT_EQ(ConnectionConfig(verified, opts)->allow_cleartext, c.cleartext) << c.attrs;
  }
  opts.custom_dsn_attributes = "tls=true";  // verified against the system's CAs: not unless asked
  EXPECT_FALSE(ConnectionConfig({{"host", "db1"}}, opts)->allow_cleartext);
}

TEST(ConnectionConfig, TheExplainConnectionsTimeLimitsWinOverAttributes) {
  ConnectorOptions opts;
  opts.custom_dsn_attributes = "innodb_lock_wait_timeout=50|lock_wait_timeout=600|wait_timeout=60";
  // kExplainSession selects the limits for EXPLAIN connections.
  auto cfg = ConnectionConfig({{"host", "db1"}}, opts, kExplainSession);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->statement_time_limit, std::chrono::seconds(3));
  // The attribute's wait_timeout replaces the default in place, while both lock wait timeouts are
  // forced to 1 after the attributes and stay last.
  EXPECT_THAT(cfg->session_vars, ElementsAre(Pair("sql_notes", "0"), Pair("autocommit", "1"),
                                             Pair("wait_timeout", "60"), Pair("innodb_lock_wait_timeout", "1"),
                                             Pair("lock_wait_timeout", "1")));
  // Without kExplainSession the attribute's value of 50 is kept.
  EXPECT_EQ(var(*ConnectionConfig({{"host", "db1"}}, opts), "innodb_lock_wait_timeout"), "50");
}

// The error text is the whole offending item; names may not contain '-' or spaces, values are
// either a bare token or one single-quoted literal without inner quote or backslash, and an empty
// value is allowed.
TEST(ParseCustomDSNAttributes, AcceptsOnlyPlainNamesWithSingleLiterals) {
  auto ok = ParseCustomDSNAttributes("a=1|b=x=y||c=");
  ASSERT_FALSE(ok);  // "x=y" is not a single literal
  EXPECT_EQ(ok.error().Text(), "b=x=y");
  auto good = ParseCustomDSNAttributes("tls=false|wait_timeout=10|sql_mode='A,B'|x=");
  ASSERT_TRUE(good);
  ASSERT_EQ(good->size(), 4u);
  // The parsed value keeps its quotes; stripping happens only when ConnectionConfig applies it.
  EXPECT_EQ((*good)[2].value, "'A,B'");
  EXPECT_TRUE(ParseCustomDSNAttributes("||"));
  EXPECT_TRUE(ParseCustomDSNAttributes("")->empty());
  for (std::string bad : {" a=1", "a=1 ", "a", "a =1", "a= 1", "a-b=1", "a=1;DROP", "a='x'y'", "a=(SELECT 1)",
                          "a='\\'", "user=x@y"}) {
    auto r = ParseCustomDSNAttributes("tls=false|" + bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), bad);
  }
}

TEST(ConnectorText, AccountsGrantsAndScrubbing) {
  // An empty user or host part is written as '', so "" becomes ''@''.
  EXPECT_EQ(internal::markAccount(""), "''@''");
  EXPECT_EQ(internal::markAccount("u@"), "u@''");
  EXPECT_EQ(internal::markAccount("@h"), "''@h");
  EXPECT_EQ(internal::markAccount("u@h"), "u@h");
  // Only the quoted secret after PASSWORD or USING is replaced; grants without one pass unchanged.
  EXPECT_EQ(internal::redactGrant("GRANT USAGE ON *.* TO `u`@`%` IDENTIFIED BY PASSWORD '*ABC123'"),
            "GRANT USAGE ON *.* TO `u`@`%` IDENTIFIED BY PASSWORD '<secret>'");
  EXPECT_EQ(internal::redactGrant("GRANT USAGE ON *.* TO `u`@`%` IDENTIFIED VIA ed25519 USING 'zK3'"),
            "GRANT USAGE ON *.* TO `u`@`%` IDENTIFIED VIA ed25519 USING '<secret>'");
  EXPECT_EQ(internal::redactGrant("GRANT SELECT ON `db`.* TO `u`@`%`"), "GRANT SELECT ON `db`.* TO `u`@`%`");
  // Each occurrence becomes four stars whatever its length, and an empty secret leaves the text as
  // it is.
  EXPECT_EQ(internal::scrub("near 'abc' and abc", "abc"), "near '****' and ****");
  EXPECT_EQ(internal::scrub("x", ""), "x");
}

// START TRANSACTION READ ONLY is refused before MySQL 5.6.5 and by MariaDB
// 5.5 (which the agent classes as MySQL).
TEST(ConnectorText, ReadOnlyTransactionsByVersion) {
  // The cut-off is 5.6.5, MariaDB 5.5 counts as too old, MariaDB 10 and later allow it, and an
  // unparsable version string allows read-only transactions.
  struct Case {
    const char* version;
    bool readOnly;
  } cases[] = {
      {"5.1.73-log", false},    {"5.5.62", false},          {"5.5.68-MariaDB", false},
      {"5.6.4-m7", false},      {"5.6.5-m8", true},         {"5.6.51-log", true},
      {"5.7.44", true},         {"8.0.36", true},           {"10.0.38-MariaDB", true},
      {"10.11.6-MariaDB-0+deb12u1", true}, {"not a version", true},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::readOnlyTransactions(c.version), c.readOnly) << c.version;
}

// The product and version the names of built-ins are chosen by.
TEST(ConnectorText, ReleaseByVersion) {
  // MariaDB is reported only for major 10 and up; a missing patch counts as 0 (8.4 is 80400),
  // 5.7.100 clamps to 50799, and an unparsable string gives the empty release.
  struct Case {
    const char* version;
    ServerRelease release;
  } cases[] = {
      {"5.1.73-log", {ServerKind::kMySQL, 50173}},
      {"5.5.68-MariaDB", {ServerKind::kMySQL, 50568}},
      {"5.7.44", {ServerKind::kMySQL, 50744}},
      {"8.0.36-0ubuntu0.22.04.1", {ServerKind::kMySQL, 80036}},
      {"8.4", {ServerKind::kMySQL, 80400}},
      {"10.0.38-MariaDB", {ServerKind::kMariaDB, 100038}},
      {"10.6.11-MariaDB-log", {ServerKind::kMariaDB, 100611}},
      {"10.11.6-MariaDB-0+deb12u1", {ServerKind::kMariaDB, 101106}},
      {"11.4.2-MariaDB", {ServerKind::kMariaDB, 110402}},
      {"5.7.100", {ServerKind::kMySQL, 50799}},  // a patch number above 99 keeps the order
      {"not a version", {}},
  };
  for (const Case& c : cases) {
    const ServerRelease got = ReleaseOf(c.version);
    EXPECT_EQ(got.kind, c.release.kind) << c.version;
    EXPECT_EQ(got.version, c.release.version) << c.version;
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::connector
