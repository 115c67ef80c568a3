// The connect loop and the MySQL connector against the throwaway MariaDB
// server and the fake API. Every test checks that no password it used shows
// up in any log line.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api-client/client.h"
#include "bw-mysql-metrics/connector/connector.h"
#include "clock/clock.h"
#include "log/logtest/logtest.h"
#include "metricagent/connect_to_db.h"
#include "metricagent/password.h"
#include "testing/fakeapi/server.h"
#include "testing/mariadb/server.h"

namespace bw::bw_mysql_metrics::connector {
namespace {

namespace mdb = testing::mariadb;
namespace fakeapi = testing::fakeapi;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The host id that every test's loop environment carries.
constexpr uint64_t kHostID = 4242;

// PEM files of a test CA and a server certificate for 127.0.0.1 it signed.
struct TestCerts {
  std::string ca, server_cert, server_key;
};

// A fresh 2048-bit RSA key for each certificate.
EVP_PKEY* newKey() { return EVP_RSA_gen(2048); }

X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Starting an hour back keeps the certificate valid even if the server's clock is slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(c, X509_get_subject_name(issuer != nullptr ? issuer : c));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : c, c, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(c, e, -1);
    X509_EXTENSION_free(e);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_subject_alt_name, "IP:127.0.0.1");
  }
  X509_sign(c, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return c;
}

void writeCert(const std::string& path, X509* c) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_X509(f, c);
  std::fclose(f);
}
void writeKey(const std::string& path, EVP_PKEY* k) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// A CA with a server certificate (dir/ca.pem, server-cert.pem, server-key.pem)
// and an unrelated CA (dir/other-ca.pem).
TestCerts makeCerts(const std::string& dir) {
  EVP_PKEY* ca_key = newKey();
  X509* ca = newCert(ca_key, "bw test CA", nullptr, nullptr, true, 1);
  EVP_PKEY* srv_key = newKey();
  X509* srv = newCert(srv_key, "127.0.0.1", ca, ca_key, false, 2);
  // A separate self-signed CA that did not sign the server certificate: a client trusting only
  // this CA cannot verify the server.
  EVP_PKEY* other_key = newKey();
  X509* other = newCert(other_key, "bw other CA", nullptr, nullptr, true, 3);
  TestCerts t{dir + "/ca.pem", dir + "/server-cert.pem", dir + "/server-key.pem"};
  writeCert(t.ca, ca);
  writeCert(t.server_cert, srv);
  writeKey(t.server_key, srv_key);
  writeCert(dir + "/other-ca.pem", other);
  // Every object has been written to its file by now, and the tests only need the files.
  for (X509* c : {ca, srv, other}) X509_free(c);
  for (EVP_PKEY* k : {ca_key, srv_key, other_key}) EVP_PKEY_free(k);
  return t;
}

// Shares one MariaDB server across the suite, and gives each test a fresh fake API, client, loop
// environment, driver, stop signal and temporary directory. TearDown fails the test if the loop
// called fatal or if any recorded password appears in a captured log line.
class ConnectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = mdb::Shared();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    // The file user's password holds a quote, a double quote and a backslash, so a password placed
    // into SQL or DSN text would break the connection.
    ASSERT_TRUE(server_->CreateUser("bw_file", kFilePassword, {"SELECT, PROCESS ON *.*"}));
  }

  void SetUp() override {
    // Resets the connect loop's first-connection state that an earlier test may have left.
    metricagent::internal::resetFirstConnection();
    auto api = fakeapi::Server::Start();
    ASSERT_TRUE(api) << api.error().Text();
    api_ = std::move(*api);
    api_client::ClientOptions o;
    o.base_url = api_->BaseURL();
    client_ = api_client::NewClient("test-token", o);
    env_.hosts = &client_->Hosts;
    env_.asserts = &client_->Asserts;
    env_.host_id = kHostID;
    env_.clock = &clock_;
    env_.uptime = [] { return 1000u; };  // past the quiet start
    // Fatal calls are recorded instead of ending the process, and TearDown expects there to be
    // none.
    env_.fatal = [this](int status, const std::string& msg) { fatal_.push_back(std::to_string(status) + " " + msg); };
    // The process id in the name keeps test processes running at the same time apart.
    dir_ = std::filesystem::temp_directory_path() / ("bw_connect_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }

  void TearDown() override {
    EXPECT_TRUE(fatal_.empty()) << fatal_.front();
    for (const auto& pw : passwords_) {
      EXPECT_TRUE(sink_->LinesWith(pw).empty()) << "password in the log: " << sink_->LinesWith(pw).front();
    }
    std::filesystem::remove_all(dir_);
  }

  // Each call overwrites the same creds.json and points the loop at it.
  std::string writeFile(const nlohmann::json& j) {
    std::string path = (dir_ / "creds.json").string();
    std::ofstream(path) << j.dump();
    env_.credentials_file = path;
    return path;
  }

  // Runs the loop in a task of its own.
  std::future<std::optional<DBConnection>> start() {
    return std::async(std::launch::async, [this] { return connectToDB(driver_, stop_, env_); });
  }

  // Waits until the fake API has seen n requests to the endpoint.
  std::vector<fakeapi::Request> waitFor(std::string_view endpoint, size_t n) {
    // Re-scans the whole request list each round. The wait is bounded by 200 ms, so a request that
    // arrived between the scan and the wait is picked up in the next round.
    for (;;) {
      std::vector<fakeapi::Request> got;
      for (auto& r : api_->Requests()) {
        if (r.endpoint == endpoint) got.push_back(r);
      }
      if (got.size() >= n) return got;
      api_->WaitForRequests(api_->RequestCount() + 1, std::chrono::milliseconds(200));
    }
  }

  static mdb::Server* server_;
  static constexpr const char* kFilePassword = "f1le-pw'\"\\";

  std::shared_ptr<log::logtest::CaptureSink> sink_ = std::make_shared<log::logtest::CaptureSink>();
  // Captures debug lines too, so debug output is searched for passwords as well.
  log::logtest::SinkScope logs_{sink_, log::LogLevel::kDebug};
  clock::FakeClock clock_;
  std::unique_ptr<fakeapi::Server> api_;
  std::shared_ptr<api_client::Client> client_;
  metricagent::ConnectLoopEnv env_;
  // One driver per test, so SetupUser's cache and the version flags start from their defaults.
  driver driver_;
  chan::Signal stop_;
  std::vector<std::string> fatal_;
  // Every password a test uses; TearDown searches the captured log for each one.
  std::vector<std::string> passwords_ = {kFilePassword};
  std::filesystem::path dir_;
};
mdb::Server* ConnectTest::server_ = nullptr;

std::string port(const mdb::Server& s) { return std::to_string(s.Port()); }

// The loop takes the file's credentials, marks them with source "file", logs them masked, reads a
// version modern enough for EXPLAIN of DML and posts a passing assert, all without asking the API.
TEST_F(ConnectTest, FileCredentialsConnect) {
  writeFile({{"user", "bw_file"}, {"pass", kFilePassword}, {"host", "127.0.0.1"}, {"port", port(*server_)}});
  auto got = start().get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->creds.at("source"), "file");
  EXPECT_EQ(got->creds.at("user"), "bw_file");
  std::string one;
  ASSERT_TRUE(got->db->QueryRow(stop_, "SELECT 1").Scan(one));
  EXPECT_TRUE(sink_->Contains("authenticated with creds bw_file:****@127.0.0.1:" + port(*server_) + "/"));
  EXPECT_TRUE(sink_->Contains("enabling EXPLAIN of subqueries"));
  EXPECT_TRUE(driver_.ExplainSubqueriesAndDML());
  auto asserts = waitFor("Asserts.Create", 1);
  EXPECT_THAT(asserts.back().body, HasSubstr("Connected to the database successfully."));
  // The file was used; the API was not asked.
  for (const auto& r : api_->Requests()) EXPECT_NE(r.endpoint, "Hosts.GetCredentials");
}

// The statement that sets up every new session carries the agent's tag, so
// that the agent's own samplers leave it out.
TEST_F(ConnectTest, TheSessionSetUpCarriesTheCommentTag) {
  // Switches on the statement history so that the session's setup statements can be read back
  // afterwards.
  auto admin = server_->ConnectAdmin();
  ASSERT_TRUE(admin);
  ASSERT_TRUE(mdb::Exec(admin->get(),
                        "UPDATE performance_schema.setup_consumers SET ENABLED = 'YES' "
                        "WHERE NAME LIKE 'events_statements%'"));
  auto cfg = ConnectionConfig(
      {{"user", "bw_file"}, {"pass", kFilePassword}, {"host", "127.0.0.1"}, {"port", port(*server_)}}, {});
  ASSERT_TRUE(cfg);
  auto db = driver_.dbConnect(*cfg, stop_);
  ASSERT_TRUE(db) << db.error().Text();
  (*db)->SetMaxOpenConns(1);
  std::string thread;
  ASSERT_TRUE((*db)->QueryRow(stop_, "SELECT THREAD_ID FROM performance_schema.threads "
                                     "WHERE PROCESSLIST_ID = CONNECTION_ID()")
                  .Scan(thread));
  auto set = mdb::QueryValue(admin->get(), "SELECT SQL_TEXT FROM performance_schema.events_statements_history "
                                           "WHERE THREAD_ID = " + thread + " AND SQL_TEXT LIKE '%sql_notes%'");
  ASSERT_TRUE(set) << set.error().Text();
  ASSERT_TRUE(*set);
  // The setup statement must start with the comment tag and set sql_notes first, the first of the
  // connector's fixed variables.
  EXPECT_THAT(**set, StartsWith(std::string(kDefaultQueryCommentPrefix) + "SET SESSION sql_notes = 0"));
  (*db)->Close();
}

// The server's refusal of the unknown database is not a case that skips database variations, so
// they run, the empty name connects first, and the success line names the original db.
TEST_F(ConnectTest, MissingDatabaseIsReplacedByAVariation) {
  writeFile({{"user", "bw_file"}, {"pass", kFilePassword}, {"host", "127.0.0.1"}, {"port", port(*server_)},
             {"db", "no_such_db"}});
  auto got = start().get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->creds.at("db"), "");
  EXPECT_TRUE(sink_->Contains("/ (original db was no_such_db)")) << sink_->Text();
}

// API credentials of type manual with a wrong password. Each cycle fetches again, fails with error
// 1045 and posts a failed assert; the test moves the fake clock by 5 s and then 10 s to end the
// pauses.
TEST_F(ConnectTest, WrongPasswordKeepsRetryingWithFailedAsserts) {
  const std::string wrong = "wr0ng-Secret";
  passwords_.push_back(wrong);
  fakeapi::Reply creds;
  creds.body = nlohmann::json({{"user", "bw_file"}, {"pass", wrong}, {"host", "127.0.0.1"}, {"port", port(*server_)}})
                   .dump();
  creds.headers = {{"X-Bw-Meta-Credential-Type", "manual"}};
  api_->SetReply("GET", "/hosts/*/credentials", creds);
  auto loop = start();
  auto first = waitFor("Asserts.Create", 1);
  EXPECT_THAT(first[0].body, HasSubstr("Could not connect to database using provided manual credentials: Error 1045"));
  // Cycles go on after their pauses, each with a new fetch and a new assert.
  for (auto pause : {std::chrono::seconds(5), std::chrono::seconds(10)}) {
    // Waits until the loop is asleep before moving the fake clock, so the advance is not lost.
    clock_.WaitForSleepers(1);
    clock_.Advance(pause);
  }
  auto asserts = waitFor("Asserts.Create", 3);
  for (const auto& a : asserts) EXPECT_THAT(a.body, HasSubstr("\"passed\":false"));
  EXPECT_EQ(waitFor("Hosts.GetCredentials", 3).size(), 3u);
  // After three failed cycles the loop is still running.
  EXPECT_EQ(loop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Stopping ends the loop during its pause, without a connection.
  clock_.WaitForSleepers(1);
  stop_.Fire();
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(loop.get());
  EXPECT_TRUE(sink_->Contains("connection failed for bw_file:****@127.0.0.1:"));
}

// A socket that accepts TCP but never sends a greeting, so stop must end the attempt without
// waiting for the connect time-out.
TEST_F(ConnectTest, StopEndsAConnectionAttemptAtOnce) {
  // A listener that never greets: the attempt would wait for the 60 s time-out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  writeFile({{"user", "bw_file"},
             {"pass", kFilePassword},
             {"host", "127.0.0.1"},
             {"port", std::to_string(ntohs(a.sin_port))}});
  auto loop = start();
  // After 300 ms the loop is still stuck in the attempt.
  EXPECT_EQ(loop.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  stop_.Fire();
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(loop.get());
  ::close(fd);
}

// The root credentials carry a socket as well as a host and port. The monitoring user is created
// with root access, and the stored credentials keep only the user, the password, the host and the
// port.
TEST_F(ConnectTest, AdministrativeCredentialsCreateTheMonitoringUser) {
  fakeapi::Reply root;
  root.body = nlohmann::json({{"user", server_->AdminUser()},
                              {"unix", server_->SocketPath()},
                              {"host", "127.0.0.1"},
                              {"port", port(*server_)},
                              {"root", "true"}})
                  .dump();
  api_->SetReply("GET", "/hosts/*/credentials", root, 1);
  auto got = start().get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->creds.at("user"), "brindlewick");
  const std::string pw = got->creds.at("pass");
  passwords_.push_back(pw);
  // The length must equal kMonitoringPasswordLength, and every character must come from the
  // generator's alphabet.
  EXPECT_EQ(pw.size(), 16u);
  EXPECT_EQ(pw.find_first_not_of(metricagent::password::kAlphabet), std::string::npos);

  // The new credentials went to the API.
  auto puts = waitFor("Hosts.SetCredentials", 1);
  auto stored = nlohmann::json::parse(puts[0].body);
  // Exactly four keys are stored: source, root and unix do not reach the API.
  EXPECT_EQ(stored,
            nlohmann::json({{"user", "brindlewick"}, {"pass", pw}, {"host", "127.0.0.1"}, {"port", port(*server_)}}));
  EXPECT_EQ(puts[0].QueryParam("type"), "mysql");

  // Its grants, SLAVE MONITOR included on this MariaDB.
  auto admin = server_->ConnectAdmin();
  ASSERT_TRUE(admin);
  auto grants = mdb::QueryValue(admin->get(), "SHOW GRANTS FOR brindlewick@'%'");
  ASSERT_TRUE(grants);
  // MariaDB shows REPLICATION CLIENT by its newer name, BINLOG MONITOR.
  for (const char* privilege : {"SELECT", "PROCESS", "SHOW VIEW", "BINLOG MONITOR", "SLAVE MONITOR"}) {
    EXPECT_THAT(grants->value_or(""), HasSubstr(privilege));
  }
  std::string user;
  ASSERT_TRUE(got->db->QueryRow(stop_, "SELECT current_user()").Scan(user));
  EXPECT_EQ(user, "brindlewick@%");

  // A second setup returns the cached user without touching the server.
  Creds again = {{"user", server_->AdminUser()}, {"unix", "/nonexistent.sock"}, {"root", "true"}};
  auto cached = driver_.SetupUser(again, "", stop_);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->at("pass"), pw);
  // Dropped so the shared server has no leftover user for later tests.
  ASSERT_TRUE(mdb::Exec(admin->get(), "DROP USER brindlewick@'%'"));
}

// bw_creator can create users but cannot grant the monitoring privileges, so after the failed
// GRANT no brindlewick row may remain.
TEST_F(ConnectTest, FailedGrantDropsTheUserItCreated) {
  // An account that may create users but cannot grant what the monitoring
  // user needs.
  ASSERT_TRUE(server_->CreateUser("bw_creator", "cr-Pw1", {"CREATE USER ON *.*"}));
  passwords_.push_back("cr-Pw1");
  Creds root = {{"user", "bw_creator"}, {"pass", "cr-Pw1"}, {"host", "127.0.0.1"}, {"port", port(*server_)}};
  auto r = driver_.SetupUser(root, "", stop_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("error granting privileges to monitoring user in SetupUser: "));
  auto admin = server_->ConnectAdmin();
  ASSERT_TRUE(admin);
  auto count = mdb::QueryValue(admin->get(), "SELECT COUNT(*) FROM mysql.user WHERE user = 'brindlewick'");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->value_or(""), "0");
}

// A server of its own, started with certificates this test made.
class TLSTest : public ConnectTest {
 protected:
  // Starts a second server with this suite's CA and server certificate, and an account with
  // REQUIRE SSL whose plaintext logins are refused.
  static void SetUpTestSuite() {
    ConnectTest::SetUpTestSuite();
    tls_dir_ = (std::filesystem::temp_directory_path() / ("bw_tls_test_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(tls_dir_);
    certs_ = makeCerts(tls_dir_);
    mdb::Options o;
    o.extra_args = {"--ssl-ca=" + certs_.ca, "--ssl-cert=" + certs_.server_cert, "--ssl-key=" + certs_.server_key};
    auto s = mdb::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    tls_server_ = s->release();
    ASSERT_TRUE(tls_server_->CreateUser("bw_tls", kTLSPassword, {"SELECT, PROCESS ON *.*"}));
    auto admin = tls_server_->ConnectAdmin();
    ASSERT_TRUE(admin);
    ASSERT_TRUE(mdb::Exec(admin->get(), "ALTER USER bw_tls@'%' REQUIRE SSL"));
  }
  static void TearDownTestSuite() {
    delete tls_server_;
    std::filesystem::remove_all(tls_dir_);
  }
  void SetUp() override {
    ConnectTest::SetUp();
    passwords_.push_back(kTLSPassword);
  }

  // A non-empty Ssl_cipher session status shows that the connection is encrypted.
  std::string cipher(sqldb::DB& db) {
    std::string name, value;
    EXPECT_TRUE(db.QueryRow(stop_, "SHOW SESSION STATUS LIKE 'Ssl_cipher'").Scan(name, value));
    return value;
  }

  static constexpr const char* kTLSPassword = "tls-Secret9";
  static inline mdb::Server* tls_server_ = nullptr;
  static inline std::string tls_dir_;
  static inline TestCerts certs_;
};

// Verified TLS against the right CA: the loop keeps sslCA and logs no downgrade.
TEST_F(TLSTest, RequireSSLAccountConnectsVerifiedAgainstTheTestCA) {
  writeFile({{"user", "bw_tls"}, {"pass", kTLSPassword}, {"host", "127.0.0.1"}, {"port", port(*tls_server_)},
             {"sslEnabled", "true"}, {"sslCA", certs_.ca}});
  auto got = start().get();
  ASSERT_TRUE(got);
  EXPECT_NE(cipher(*got->db), "");
  EXPECT_EQ(got->creds.at("sslCA"), certs_.ca);  // verified: no downgrade
  EXPECT_FALSE(sink_->Contains("will retry"));
}

// A CA that did not sign the server certificate gives a certificate error. getDB drops sslCA once
// and connects encrypted without verification, with exactly one WARN line.
TEST_F(TLSTest, UntrustedCertificateDowngradesWithAWarning) {
  Creds c = {{"user", "bw_tls"}, {"pass", kTLSPassword}, {"host", "127.0.0.1"}, {"port", port(*tls_server_)},
             {"sslEnabled", "true"}, {"sslCA", tls_dir_ + "/other-ca.pem"}};
  auto got = driver_.TryConnecting(c, "", stop_);
  ASSERT_TRUE(got.conn) << (got.err ? got.err->Text() : "");
  EXPECT_FALSE(got.creds->contains("sslCA"));
  EXPECT_EQ(got.creds->at("sslEnabled"), "true");
  auto warned = sink_->LinesWith("will retry without cert validation");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr("[WARN]"));
  EXPECT_NE(cipher(*std::static_pointer_cast<sqldb::DB>(got.conn)), "");
}

// No TLS in the credentials: REQUIRE SSL refuses plaintext with 1045. TryConnectingWith then
// retries the same entry over TLS with an empty sslCA, and the attempt keeps the first error
// beside the connection.
TEST_F(TLSTest, AccessDeniedInPlaintextIsRetriedOverTLS) {
  Creds c = {{"user", "bw_tls"}, {"pass", kTLSPassword}, {"host", "127.0.0.1"}, {"port", port(*tls_server_)}};
  auto got = driver_.TryConnecting(c, "", stop_);
  ASSERT_TRUE(got.conn) << (got.err ? got.err->Text() : "");
  EXPECT_EQ(got.err->Code(), 1045);  // the first attempt's error stays beside the connection
  EXPECT_EQ(got.creds->at("sslEnabled"), "true");
  EXPECT_TRUE(sink_->Contains(" (upgraded to TLS)"));
  EXPECT_NE(cipher(*std::static_pointer_cast<sqldb::DB>(got.conn)), "");
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::connector
