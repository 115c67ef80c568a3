#include "bw-mysql-metrics/status/detectors/variables.h"

#include <gtest/gtest.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <sstream>

#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics::status::detectors {
namespace {

using core::ts::Ts;

// Rows as the mysql client prints them in batch mode: name TAB value.
Listing tsv(std::string_view text) {
  Listing out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    size_t tab = line.find('\t');
    out.emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
  }
  return out;
}

TEST(VariableManagerTest, FirstReadThenChangesRemovalsAndReturns) {
  VariableManager m(15);
  ChangeSet first = m.Update(Ts(1000), {{"a", "1"}, {"b", "x"}, {"empty", ""}});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(*first.Find("a"), (VariableChange{"", "1", Ts(0), Ts(1000)}));
  EXPECT_EQ(*first.Find("b"), (VariableChange{"", "x", Ts(0), Ts(1000)}));
  EXPECT_FALSE(first.Has("empty"));

  ChangeSet second = m.Update(Ts(1015), {{"a", "2"}, {"empty", ""}});
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(*second.Find("a"), (VariableChange{"1", "2", Ts(1000), Ts(1015)}));
  EXPECT_EQ(*second.Find("b"), (VariableChange{"x", "", Ts(1000), Ts(1015)}));
  EXPECT_FALSE(m.GetVariable("b").second);

  ChangeSet third = m.Update(Ts(1030), {{"a", "2"}, {"b", "x"}});
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(*third.Find("b"), (VariableChange{"", "x", Ts(1015), Ts(1030)}));
  EXPECT_EQ(m.LastUpdate(), Ts(1030));

  // A name listed twice: the later value wins; back to the old value is no change.
  ChangeSet dup = m.Update(Ts(1045), {{"a", "3"}, {"a", "2"}, {"b", "y"}, {"b", "z"}});
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup.Find("b")->Previous, "x");
  EXPECT_EQ(dup.Find("b")->Current, "z");
  EXPECT_EQ(m.GetVariable("a").first, "2");
}

TEST(VariableManagerTest, LookupsOfNamesAndWholeSnapshot) {
  VariableManager m(1);
  m.Update(Ts(5), {{"x", "1"}, {"y", "2"}});
  EXPECT_EQ(m.GetVariables({"x", "nope"}), (std::map<std::string, std::string>{{"nope", ""}, {"x", "1"}}));
  EXPECT_EQ(m.GetVariables({}), (std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}}));
}

// Reads whose rows come in a new order between ticks (a name added, gone,
// moved, listed twice): the snapshot, the change set and the points are
// what a read of the same rows by name gives, whatever order came before.
TEST(VariableManagerTest, ChangedRowOrderBetweenReadsGivesTheSameResults) {
  const Listing reads[] = {
      {{"Aa", "1"}, {"Bb", "2"}, {"Cc", "3"}, {"Dd", "4"}},
      {{"Aa", "1"}, {"Bb", "5"}, {"Cc", "3"}, {"Dd", "6"}},              // same order, new values
      {{"Aa", "1"}, {"Bb", "5"}, {"Xx", "9"}, {"Cc", "7"}, {"Dd", "6"}},  // added in the middle
      {{"Aa", "2"}, {"Cc", "7"}, {"Dd", "8"}},                            // two gone
      {{"Dd", "8"}, {"Cc", "1"}, {"Aa", "2"}},                            // reversed
      {{"Dd", "8"}, {"Cc", "4"}, {"Cc", "5"}, {"Aa", "3"}},               // one listed twice
      {{"Dd", "8"}, {"Ee", ""}, {"Cc", "5"}, {"Aa", "3"}},                // a new name, empty
      {{"Aa", "3"}, {"Bb", "2"}, {"Cc", "5"}, {"Dd", "9"}},               // back to the first order
      {{"Aa", "3"}, {"Bb", "2"}, {"Cc", "5"}, {"Dd", "9"}},               // steady: nothing changed
      {{"Aa", "3"}, {"AA", "4"}, {"Cc", "5"}},                            // two names of one metric
      {{"AA", "6"}, {"Aa", "5"}, {"Cc", "5"}},                            // the same, swapped
  };
  VariableManager m(1);
  StatusPoints points, onePerRow;
  std::map<std::string, std::string> before;  // the last read, by name
  uint32_t second = 100;
  for (const Listing& rows : reads) {
    SCOPED_TRACE(testing::Message() << "read at " << second);
    std::map<std::string, std::string> now;
    for (const auto& [name, value] : rows) now[name] = value;
    std::erase_if(now, [](const auto& kv) { return kv.second.empty(); });

    core::telemetry::Sample sample, oneByOne;
    m.Begin(Ts(second));
    points.Begin();
    for (const auto& [name, value] : rows) {
      m.Put(name, value);
      points.Put(name, value);
      onePerRow.Add(name, value, oneByOne);
    }
    points.Finish(sample);
    const ChangeSet changes = m.Finish();

    std::map<std::string, std::pair<std::string, std::string>> got, want;
    for (const auto& e : changes) got[e.Name] = {e.Change.Previous, e.Change.Current};
    for (const auto& [name, value] : now) {
      if (before[name] != value) want[name] = {before[name], value};
    }
    for (const auto& [name, value] : before) {
      if (!value.empty() && !now.contains(name)) want[name] = {value, ""};
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(m.GetVariables({}), now);
    for (const auto& [name, value] : now) EXPECT_EQ(m.GetVariable(name), std::pair(value, true)) << name;

    std::map<std::string, double> gotPoints, wantPoints;
    for (const auto& p : sample.Points()) gotPoints[p.Name.String()] = p.Value;
    for (const auto& [name, value] : rows) {
      if (value.empty()) continue;
      std::string metric = kStatusPrefix;
      for (char c : name) metric += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      wantPoints[metric] = *ParseFloat(value);  // the later of one metric wins
    }
    EXPECT_EQ(gotPoints, wantPoints);
    // The same points as setting them one by one.
    ASSERT_EQ(sample.Points().size(), oneByOne.Points().size());
    for (size_t i = 0; i < sample.Points().size(); ++i) {
      EXPECT_EQ(sample.Points()[i].Name, oneByOne.Points()[i].Name);
      EXPECT_EQ(sample.Points()[i].Value, oneByOne.Points()[i].Value);
      EXPECT_EQ(sample.Points()[i].Type, oneByOne.Points()[i].Type);
    }
    before = std::move(now);
    ++second;
  }
}

// As the status checker reads: each name's points found by the tag it has
// in the snapshot, an unchanged value's number taken from the read before.
// The points equal those of the same rows set one by one, also when the
// order changes, a name comes twice, and after a read that took no points.
TEST(StatusPointsTest, PointsByTagEqualPointsByName) {
  struct Read {
    Listing rows;
    bool points = true;
  } reads[] = {
      {{{"Aa", "1"}, {"Bb", "2"}, {"Cc", "1.5"}}},
      {{{"Aa", "1"}, {"Bb", "2"}, {"Cc", "1.5"}}},              // all unchanged
      {{{"Aa", "5"}, {"Bb", "2"}, {"Cc", "1.5"}}},              // one changed
      {{{"Aa", "7"}, {"Bb", "3"}, {"Cc", "1.5"}}, false},       // no points taken
      {{{"Aa", "7"}, {"Bb", "3"}, {"Cc", "1.5"}}},              // unchanged since a read without points
      {{{"Cc", "1.5"}, {"Aa", "7"}, {"Dd", "4"}}},              // moved, one gone, one new
      {{{"Aa", "7"}, {"Aa", "9"}, {"Cc", "1.5"}, {"Dd", "4"}}},  // one listed twice
      {{{"Aa", "9"}, {"Cc", "1.5"}, {"Dd", "4"}}},              // unchanged after that
      {{{"Aa", "9"}, {"Cc", "x"}, {"Dd", "4"}}},                // a number no more
      {{{"Aa", "9"}, {"Cc", "1.5"}, {"Dd", "4"}}},              // not a point again
      {{{"Aa", "9"}, {"AA", "3"}, {"Dd", "4"}}},                // two names of one metric
      {{{"Aa", "9"}, {"AA", "3"}, {"Dd", "4"}}},                // the same, unchanged
  };
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  VariableManager m(1);
  StatusPoints byTag, byName;
  uint32_t second = 100;
  for (const Read& read : reads) {
    SCOPED_TRACE(testing::Message() << "read at " << second);
    m.Begin(Ts(second++));
    byTag.Begin(m.Read());
    core::telemetry::Sample sample, oneByOne;
    for (const auto& [name, value] : read.rows) {
      PutStatusRow(m, read.points ? &byTag : nullptr, name, value);
      if (read.points) byName.Add(name, value, oneByOne);
    }
    m.Finish();
    if (!read.points) continue;
    byTag.Finish(sample);
    ASSERT_EQ(sample.Points().size(), oneByOne.Points().size());
    for (size_t i = 0; i < sample.Points().size(); ++i) {
      EXPECT_EQ(sample.Points()[i].Name, oneByOne.Points()[i].Name);
      EXPECT_EQ(sample.Points()[i].Value, oneByOne.Points()[i].Value) << oneByOne.Points()[i].Name.View();
      EXPECT_EQ(sample.Points()[i].Type, oneByOne.Points()[i].Type);
    }
  }
  EXPECT_EQ(sink->Take(), (std::vector<std::string>{"SHOW STATUS non-number [Cc]=[x]",
                                                    "SHOW STATUS non-number [Cc]=[x]"}));
}

TEST(VariableManagerTest, GateReadsOncePerPeriodAtTheChosenSecond) {
  VariableManager m(15);
  const Ts base(1'700'000'010);
  const Ts chosen = base.RandomlyWithin(15);
  const Ts other = chosen.Floor(15).Add(chosen == chosen.Floor(15) ? 1 : 0);
  EXPECT_TRUE(m.CanUpdate(chosen));
  if (other != chosen) {
    EXPECT_FALSE(m.CanUpdate(other)) << "not the chosen second";
  }

  m.SetLastTry(other);  // a failed attempt earlier in the period
  EXPECT_FALSE(m.CanUpdate(chosen));

  const Ts next = chosen.Floor(15).Add(15);
  const Ts nextChosen = next.RandomlyWithin(15);
  EXPECT_TRUE(m.CanUpdate(nextChosen));
  m.SetLastTry(nextChosen);
  EXPECT_FALSE(m.CanUpdate(nextChosen));
}

TEST(VariableManagerTest, PeriodZeroIsTakenAsOne) {
  VariableManager m(0);
  EXPECT_EQ(m.Period(), 1u);
  EXPECT_TRUE(m.CanUpdate(Ts(10)));
}

// SHOW GLOBAL STATUS excerpts from the three server families.
constexpr std::string_view kMariaDB1011Status =
    "Aborted_clients\t0\n"
    "Binlog_snapshot_file\t\n"
    "Bytes_received\t18022\n"
    "Bytes_sent\t250311\n"
    "Com_stop_slave\t0\n"
    "Innodb_buffer_pool_dump_status\t\n"
    "Innodb_buffer_pool_load_status\tBuffer pool(s) load completed at 241214  2:59:17\n"
    "Innodb_buffer_pool_pages_data\t212\n"
    "Innodb_have_punch_hole\tON\n"
    "Last_query_cost\t0.000000\n"
    "Questions\t157\n"
    "Rpl_semi_sync_master_status\tOFF\n"
    "Slave_running\tOFF\n"
    "Ssl_cipher\t\n"
    "Tc_log_page_size\t4096\n"
    "Threads_running\t1\n"
    "Uptime\t42\n"
    "wsrep_ready\tOFF\n";
constexpr std::string_view kMySQL80Status =
    "Caching_sha2_password_rsa_public_key\t-----BEGIN PUBLIC KEY-----\n"
    "Com_replica_stop\t0\n"
    "Innodb_buffer_pool_dump_status\tDumping of buffer pool not started\n"
    "Innodb_redo_log_enabled\tON\n"
    "Mysqlx_address\t::\n"
    "Questions\t12\n"
    "Ssl_server_not_after\tJan  1 00:00:00 2034 GMT\n"
    "Threads_connected\t3\n"
    "Uptime\t9000\n";
constexpr std::string_view kMySQL57Status =
    "Com_slave_stop\t1\n"
    "Innodb_row_lock_time_avg\t0\n"
    "Max_used_connections_time\t2024-01-01 10:00:00\n"
    "Open_tables\t105\n"
    "Questions\t99\n";

TEST(StatusPointsTest, CapturedListingsOfEachServerFamily) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  struct Case {
    std::string_view name;
    std::string_view text;
    std::map<std::string, std::pair<double, char>> want;
    std::vector<std::string> learned;  // logged as non-numbers
  } cases[] = {
      {"MariaDB 10.11", kMariaDB1011Status,
       {{"mysql.status.aborted_clients", {0, 'd'}},
        {"mysql.status.bytes_received", {18022, 'd'}},
        {"mysql.status.bytes_sent", {250311, 'd'}},
        {"mysql.status.com_stop_slave", {0, 'd'}},
        {"mysql.status.innodb_buffer_pool_pages_data", {212, 'g'}},
        {"mysql.status.questions", {157, 'd'}},
        {"mysql.status.threads_running", {1, 'g'}},
        {"mysql.status.uptime", {42, 'g'}}},
       {"SHOW STATUS non-number [Innodb_have_punch_hole]=[ON]",
        "SHOW STATUS non-number [Rpl_semi_sync_master_status]=[OFF]"}},
      {"MySQL 8.0", kMySQL80Status,
       {{"mysql.status.com_replica_stop", {0, 'd'}},
        {"mysql.status.questions", {12, 'd'}},
        {"mysql.status.threads_connected", {3, 'g'}},
        {"mysql.status.uptime", {9000, 'g'}}},
       {"SHOW STATUS non-number [Innodb_redo_log_enabled]=[ON]"}},
      {"MySQL 5.7", kMySQL57Status,
       {{"mysql.status.com_slave_stop", {1, 'd'}},
        {"mysql.status.innodb_row_lock_time_avg", {0, 'g'}},
        {"mysql.status.open_tables", {105, 'g'}},
        {"mysql.status.questions", {99, 'd'}}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusPoints points;
    core::telemetry::Sample sample;
    for (const auto& [name, value] : tsv(c.text)) points.Add(name, value, sample);
    std::map<std::string, std::pair<double, char>> got;
    for (const auto& p : sample.Points()) got[p.Name.String()] = {p.Value, static_cast<char>(p.Type)};
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(sink->Take(), c.learned);

    // Learnt once: the same listing again logs nothing.
    for (const auto& [name, value] : tsv(c.text)) points.Add(name, value, sample);
    EXPECT_TRUE(sink->Take().empty());
  }
}

TEST(StatusPointsTest, NonNumbersNeverBecomePoints) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  StatusPoints points;
  core::telemetry::Sample s;
  EXPECT_FALSE(points.Add("Tc_log_page_size", "4096", s));  // numeric, but listed
  EXPECT_FALSE(points.Add("Weird", "nan", s));
  EXPECT_FALSE(points.Add("Weird", "5", s));  // learnt: never parsed again
  EXPECT_FALSE(points.Add("Huge", "1e999", s));
  EXPECT_TRUE(points.Add("Frac", "0.25", s));
  EXPECT_EQ(s.GetNumMetrics(), 1u);
  EXPECT_EQ(s.Get("mysql.status.frac").Value, 0.25);
}

// Counters take a shortcut past the full parse: the same double either way,
// at the edges of what the shortcut takes too.
TEST(ParseFloatTest, CountersAsTheFullParseReadsThem) {
  auto full = [](std::string_view s) -> std::optional<double> {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  for (std::string_view s : {"0", "7", "+12", "-12", "-0", "007", "9007199254740993", "9999999999999999999",
                             "18446744073709551615", "123456789012345678901234", "1.5", "-", "+", "", "12a",
                             " 1", "1e3", "0x10", "--1", "+-1"}) {
    SCOPED_TRACE(s);
    const auto got = ParseFloat(s);
    const auto want = full(s);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(*got, *want);
      EXPECT_EQ(std::signbit(*got), std::signbit(*want));
    }
  }
}

// Every length the word-wise compare treats apart (under four, four to
// seven, whole and partial words), equal and differing at each byte.
TEST(SameTextTest, EveryLengthAndEveryDifferingByte) {
  const std::string base = "Innodb_buffer_pool_read_requests_x";
  for (size_t n = 0; n < base.size(); ++n) {
    const std::string a = base.substr(0, n);
    EXPECT_TRUE(internal::SameText(a, std::string(a))) << n;
    EXPECT_FALSE(internal::SameText(a, base.substr(0, n + 1))) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] ^= 0x20;
      EXPECT_FALSE(internal::SameText(a, b)) << n << " at " << i;
    }
  }
}

TEST(SlaveRunningTest, BothThreadsMustRun) {
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(SlaveRunning(M{{"Slave_IO_Running", "Yes"}, {"Slave_SQL_Running", "Yes"}}), "ON");
  EXPECT_EQ(SlaveRunning(M{{"Slave_IO_Running", "Yes"}, {"Slave_SQL_Running", "No"}}), "OFF");
  EXPECT_EQ(SlaveRunning(M{{"Slave_IO_Running", "Connecting"}, {"Slave_SQL_Running", "Yes"}}), "OFF");
  EXPECT_EQ(SlaveRunning(M{{"Slave_IO_Running", "Yes"}}), std::nullopt);
  EXPECT_EQ(SlaveRunning(M{}), std::nullopt);
}

TEST(ReplicaListingTest, NullsEmptyLastRowWinsNoRowsEmpty) {
  ResultTable t{{"Slave_IO_Running", "Seconds_Behind_Master"}, {{"Yes", "3"}, {"No", std::nullopt}}};
  EXPECT_EQ(ReplicaListing(t), (Listing{{"Seconds_Behind_Master", ""}, {"Slave_IO_Running", "No"}}));
  EXPECT_TRUE(ReplicaListing(ResultTable{{"Slave_IO_Running"}, {}}).empty());
}

TEST(AuroraReplicasTest, PrimaryAndTwoReplicas) {
  ResultTable t{{"Server_id", "Session_id", "Cpu", "Replica_lag_in_msec", "Current_replay_latency_in_usec"},
                {{"db-1", "MASTER_SESSION_ID", "40", "0", std::nullopt},
                 {"db-2", "a1b2", "10", "20", "100"},
                 {"db-3", "c3d4", "30", "60", "300"}}};
  AuroraReplicas a = ParseAuroraReplicas(t);
  EXPECT_EQ(a.listing, (Listing{{"current_primary", "db-1"}, {"num_replicas", "2"}}));
  core::telemetry::Sample s;
  a.AddPoints(s);
  EXPECT_EQ(s.Get(kAuroraPrimaryCpu).Value, 40);
  EXPECT_EQ(s.Get(kAuroraAvgCpu).Value, 20);
  EXPECT_EQ(s.Get(kAuroraAvgLag).Value, 40);
  EXPECT_EQ(s.Get(kAuroraMaxLag).Value, 60);
  EXPECT_EQ(s.Get(kAuroraAvgReplay).Value, 200);
  for (const auto& p : s.Points()) EXPECT_EQ(p.Type, 'g') << p.Name.View();
}

TEST(AuroraReplicasTest, NoReplicaLeavesTheAveragesOut) {
  ResultTable t{{"Server_id", "Session_id", "Cpu"}, {{"db-1", "MASTER_SESSION_ID", "bogus"}}};
  AuroraReplicas a = ParseAuroraReplicas(t);
  EXPECT_EQ(a.listing, (Listing{{"current_primary", "db-1"}, {"num_replicas", "0"}}));
  core::telemetry::Sample s;
  a.AddPoints(s);
  EXPECT_EQ(s.Get(kAuroraPrimaryCpu).Value, 0);
  EXPECT_FALSE(s.Has(kAuroraAvgCpu));
  EXPECT_FALSE(s.Has(kAuroraAvgLag));
  EXPECT_FALSE(s.Has(kAuroraAvgReplay));
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::status::detectors

namespace bw::bw_mysql_metrics::status::detectors {
namespace {

// A bare password holds none of the secret words, so only the variable's
// name can tell: a variable that holds a credential goes as the placeholder
// whatever its value (a number, a switch's word, a date), a setting about
// passwords as read. The names are the ones of MariaDB 10.11 (with the
// plugins Debian ships) and MySQL 5.7/8.0 that end in one of the words.
TEST(VisibleVariableValueTest, CredentialsByNameSettingsAsRead) {
  struct Case {
    std::string_view name, value, want;
  } cases[] = {
      {"report_password", "hunter2", "'<secret>'"},
      {"report_password", "20240917", "'<secret>'"},
      {"report_password", "1234-5678", "'<secret>'"},
      {"report_password", "ON", "'<secret>'"},
      {"REPORT_PASSWORD", "hunter2", "'<secret>'"},
      {"report_password", "", ""},
      {"wsrep_sst_auth", "sst:hunter2", "'<secret>'"},
      {"wsrep_sst_auth", "1234-5678", "'<secret>'"},
      {"handlersocket_plain_secret", "123", "'<secret>'"},
      {"handlersocket_plain_secret_wr", "456", "'<secret>'"},
      {"file_key_management_filekey", "secret", "'<secret>'"},
      {"file_key_management_filekey", "FILE:/etc/mysql/filekey", "'<secret>'"},
      {"s3_access_key", "*****", "'<secret>'"},
      {"s3_secret_key", "*****", "'<secret>'"},
      {"hashicorp_key_management_token", "s.abc", "'<secret>'"},
      {"authentication_ldap_sasl_bind_root_pwd", "2024", "'<secret>'"},
      {"authentication_ldap_simple_bind_root_pwd", "x", "'<secret>'"},
      {"keyring_encrypted_file_password", "x", "'<secret>'"},
      {"keyring_hashicorp_secret_id", "0b1c", "'<secret>'"},
      {"x_passwd", "1", "'<secret>'"},
      {"x_credential", "1", "'<secret>'"},
      {"x_credentials", "1", "'<secret>'"},
      {"x_apikey", "1", "'<secret>'"},
      {"x_api_key", "1", "'<secret>'"},
      {"x_private_key", "1", "'<secret>'"},
      {"x_api-key", "1", "'<secret>'"},
      {"x_privatekey", "1", "'<secret>'"},
      {"x_tokens", "1", "'<secret>'"},
      {"x_authentication_string", "1", "'<secret>'"},
      // Settings about passwords, among them those ending in a word.
      {"disconnect_on_expired_password", "OFF", "OFF"},
      {"log_builtin_as_identified_by_password", "ON", "ON"},
      {"secure_auth", "ON", "ON"},
      {"strict_password_validation", "ON", "ON"},
      {"default_password_lifetime", "0", "0"},
      {"max_password_errors", "4294967295", "4294967295"},
      {"old_passwords", "OFF", "OFF"},
      {"password_reuse_check_interval", "0", "0"},
      {"simple_password_check_minimal_length", "8", "8"},
      {"cracklib_password_check_dictionary", "/var/cache/cracklib/cracklib_dict", "/var/cache/cracklib/cracklib_dict"},
      {"validate_password.policy", "MEDIUM", "MEDIUM"},
      {"validate_password_dictionary_file", "/etc/words", "/etc/words"},
      {"caching_sha2_password_private_key_path", "/etc/mysql/rsa.pem", "/etc/mysql/rsa.pem"},
      {"sha256_password_proxy_users", "OFF", "OFF"},
      {"mroonga_default_tokenizer", "off", "off"},
      {"innodb_ft_max_token_size", "84", "84"},
      {"innodb_encrypt_tables", "OFF", "OFF"},
      {"max_connections", "151", "151"},
      {"report_host", "replica-1", "replica-1"},
      {"init_connect", "SET NAMES utf8mb4", "SET NAMES utf8mb4"},
  };
  for (const Case& c : cases) EXPECT_EQ(VisibleVariableValue(c.name, c.value), c.want) << c.name << " " << c.value;
}

// Any variable may hold free text, and a word in it says nothing of where
// the secret stands: 'CREDENTIAL=c' has no literal to hide. A value with a
// word, in any of its spellings, or a URL with a password, goes as the
// placeholder whole, whatever the variable; the server's own values that
// hold one (a key file's name, MySQL's plugin names) too.
TEST(VisibleVariableValueTest, AValueWithAWordGoesWhole) {
  struct Case {
    std::string_view name, value;
  } cases[] = {
      {"init_slave", "CREDENTIAL=c"},
      {"init_slave", "SET @privateKey='c'"},
      {"init_connect", "SET @pwd='x'"},
      {"init_connect", "SET @api_token='x'"},
      {"init_connect", "SET @a = 0x6331 -- api-key"},
      {"general_log_file", "/tmp/api-key=c.log"},
      {"slow_query_log_file", "/tmp/accessKey-c.log"},
      {"replicate_do_db", "authToken_c"},
      {"wsrep_cluster_name", "client-secret=c"},
      {"wsrep_node_name", "API KEY c"},
      {"wsrep_cluster_address", "gcomm://sst:c@10.0.0.1"},
      {"server_audit_syslog_info", "password=c"},
      {"caching_sha2_password_private_key_path", "private_key.pem"},
      {"default_authentication_plugin", "mysql_native_password"},
      {"mroonga_default_tokenizer", "TokenBigram"},
      // Over a line break, with a typographic dash, as two words.
      {"init_slave", "SET @api\nkey='c'"},
      {"init_connect", "SET @x=1 /* api\xe2\x80\x93key=c */"},
      {"replicate_wild_ignore_table", "db.private\r\nkey%"},
      {"wsrep_node_name", "pass-word=c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VisibleVariableValue(c.name, c.value), "'<secret>'") << c.name << " " << c.value;
  }
}

// SHOW GLOBAL VARIABLES gives 4,096 characters of a longer value on MariaDB
// 10.11 (1,024 on MySQL) and drops the rest without a mark: an init_connect
// whose word stood past the cut goes whole all the same, as a value with
// the word would, unquoted parts too (@b=c). One that fits is as read.
TEST(VisibleVariableValueTest, AValueTheServerMayHaveCutLosesItsLiterals) {
  const std::string head = "SET @a = 'var-canary', @b=c,    @c = '";  // 38 bytes
  // head and fill n times.
  auto sized = [&head](size_t n, std::string_view fill = "b") {
    std::string v = head;
    for (size_t i = 0; i < n; ++i) v += fill;
    return v;
  };
  struct Case {
    std::string name;
    std::string value;
    bool cut;
  } cases[] = {
      {"4,096 characters (MariaDB's cut)", sized(4096 - 38), true},
      {"more", sized(5000), true},
      {"4,096 characters, most of two bytes", sized(4096 - 38, "\xc3\xa9"), true},
      {"4,095 characters", sized(4095 - 38), false},
      {"4,095 characters in more bytes", sized(4095 - 38, "\xc3\xa9"), false},
      {"1,024 characters (MySQL's cut)", sized(1024 - 38), true},
      {"1,024 bytes", sized((1024 - 38) / 2, "\xc3\xa9"), true},
      {"1,023", sized(1023 - 38), false},
      {"1,025", sized(1025 - 38), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VariableValueCut(c.value), c.cut);
    const std::string shown = VisibleVariableValue("init_connect", c.value);
    if (c.cut) {
      EXPECT_EQ(shown, "'<secret>'");
    } else {
      EXPECT_EQ(shown, c.value);
    }
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::status::detectors
