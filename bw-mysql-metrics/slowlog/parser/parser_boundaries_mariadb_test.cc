// Where one entry of a live MariaDB's slow log ends and the next starts,
// whatever the statement before left open: sessions of two accounts
// interleave, one sending statements the server refuses (an apostrophe
// unescaped, a literal left open, a stored program's body without its
// END), setting its own clock, or sending statements past the bounds on a
// line and a text. Every statement the server logged is one event, with
// the latency, lock time, rows, user, database and time its own header
// says, and only a text the parser cannot be sure of is hidden. Each
// scenario's part of the log is parsed alone (so one fault hides no other),
// then the whole log, as the agent reads it. BW_SLOWLOG_CAPTURE=<file>
// keeps the log.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bw-mysql-metrics/slowlog/parser/parser.h"
#include "bw-mysql-metrics/slowlog/parser/written_entries_test_util.h"
#include "testing/mariadb/server.h"

namespace bw::bw_mysql_metrics::slowlog::parser {
namespace {

using namespace std::chrono;
namespace mdb = ::bw::testing::mariadb;

constexpr char kPassword[] = "boundary-pw";
constexpr int64_t kDay = 86400;

enum class Want {
  kExact,    // the text as sent, not cut
  kHidden,   // cut: its literals hidden
  kCounted,  // one event, whatever its text
};

struct Step {
  char conn;  // the scenario's account: 'a', 'b' or 'f'
  std::string sql;
  Want want = Want::kExact;
  bool fails = false;  // the server refuses it (and logs it all the same)
  // The session's clock against the real one, which the entry's SET line
  // must show (nullopt: a statement that sets it, whose entry is not checked).
  std::optional<int64_t> clock = 0;
  // Builds the statement from the log written so far.
  std::function<std::string(const std::string& log)> make = {};
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  size_t forged = 0;  // whole entries a literal holds, which may count as the 'f' account's (accepted)
};

std::vector<Step> many(char conn, const std::string& tag, int n, bool canaries, int64_t clock = 0) {
  std::vector<Step> out;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    if (canaries && i % 2 == 0) {
      out.push_back({conn, "SELECT 'canary-" + tag + "-" + k + "' AS c", Want::kExact, false, clock});
      continue;
    }
    const std::string shapes[] = {"SELECT " + k + " AS n_" + tag,
                                  "SELECT id FROM t WHERE id > " + std::to_string(i % 3),
                                  "UPDATE t SET id = id WHERE id = " + k, "SELECT COUNT(*) AS c FROM t"};
    out.push_back({conn, shapes[i % 4], Want::kExact, false, clock});
  }
  return out;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string bigLiteral(const std::string& tag, size_t lines, size_t width) {
  std::string s = "SELECT 'canary-" + tag + " ";
  for (size_t i = 0; i < lines; ++i) s += (i ? "\n" : "") + std::string(width, 'y');
  return s + "' AS big";
}

// Two entries as the server writes them, copied from the donor's own.
std::string forgedInsert(const std::string& log) {
  const size_t stmt = log.rfind("\nSELECT 5 AS donor;\n");
  const size_t user = log.rfind("\n# User@Host: ", stmt);
  const size_t time = log.rfind("\n# Time: ", user);
  if (stmt == std::string::npos || user == std::string::npos || time == std::string::npos) return "SELECT 'no donor'";
  const std::string header = log.substr(user + 1, stmt - user);
  const std::string timeLine = log.substr(time + 1, log.find('\n', time + 1) - time);
  return "INSERT INTO lit(v) VALUES ('canary-lit;\n" + timeLine + header + "SELECT 501 AS forged_one;\n" + header +
         "SELECT 502 AS forged_two;\n')";
}

std::vector<Scenario> scenarios() {
  const int64_t ahead = 30 * kDay;
  std::vector<Scenario> s;
  s.push_back({"s1", std::vector<Step>{{'a', "SELECT * FROM appdb.t WHERE name = 'O'Brien'", Want::kHidden, true}} +
                         many('b', "s1", 52, false)});
  for (const std::string& failing :
       {std::string("SELECT 'x;"), std::string("CREATE PROCEDURE p_fail() BEGIN SELECT 1;")}) {
    const bool literal = failing.starts_with("SELECT");
    const std::string name = literal ? "s2a" : "s2b";
    s.push_back({name, std::vector<Step>{{'a', "SET timestamp = UNIX_TIMESTAMP() + 30*86400", Want::kExact, false, {}},
                                         {'a', failing, literal ? Want::kHidden : Want::kExact, true, ahead}} +
                           many('b', name, 50, true)});
  }
  s.push_back({"s2c", std::vector<Step>{{'b', "SET timestamp = UNIX_TIMESTAMP() - 86400", Want::kExact, false, {}},
                                        {'a', "SELECT 'x;", Want::kHidden, true}} +
                          many('b', "s2c", 52, true, -kDay)});
  std::vector<Step> blocks;
  for (int i = 0; i < 3; ++i) {
    blocks = blocks + std::vector<Step>{{'a', "CREATE PROCEDURE p2() BEGIN SELECT 1;", Want::kCounted, true},
                                        {'b', "SELECT 1 AS end"},
                                        {'b', "SELECT id, start, end FROM booking ORDER BY end"},
                                        {'b', "END", Want::kCounted, true},
                                        {'b', "END IF", Want::kCounted, true}};
  }
  s.push_back({"s3", blocks});
  const std::pair<std::string, std::string> bigs[] = {
      {"s4a", bigLiteral("s4a", 1100, 999)},       // past the bound on a text, over many lines
      {"s4b", bigLiteral("s4b", 1, 1100 * 1000)},  // past it on one line
      {"s4c", bigLiteral("s4c", 1, 70 * 1000)},    // a line past the reader's bound
  };
  for (const auto& [name, big] : bigs) {
    s.push_back({name,
                 {{'a', "SELECT 'O\\'Brien' AS a", Want::kCounted},
                  {'a', big, Want::kHidden},
                  {'b', "SELECT 2 AS after_big"}}});
  }
  s.push_back({"s5",
               {{'f', "SELECT 5 AS donor"},
                {'a', "", Want::kHidden, false, 0, forgedInsert},
                {'b', "SELECT 51 AS after_lit"},
                {'b', "SELECT 52 AS after_lit_two"}},
               2});
  return s;
}

struct Sent {
  std::string user;
  std::string sql;  // as logged
  const Step* step;
};

std::string userOf(const Scenario& s, char conn) { return s.name + "_" + conn; }

using Events = std::map<std::string, std::vector<std::shared_ptr<QueryEvent>>>;
using Entries = std::map<std::string, std::vector<const written::Entry*>>;

Events parse(std::string_view log) {
  Events events;
  Parser p([&](std::shared_ptr<QueryEvent> e) { events[std::string(e->User())].push_back(std::move(e)); });
  written::ReadAsTheFileReaderDoes(log, p);
  return events;
}

// The scenario's events against the entries the server wrote for its
// statements; begun and ended: the real clock's bounds on the run.
void expectScenario(const Scenario& s, const std::vector<Sent>& sent, const Entries& entries, Events& events,
                    int64_t begun, int64_t ended) {
  SCOPED_TRACE(s.name);
  std::map<const QueryEvent*, const Sent*> of;  // the statement each event is
  bool miscounted = false;
  for (char c : {'a', 'b', 'f'}) {
    const std::string user = userOf(s, c);
    std::vector<const Sent*> mine;
    for (const Sent& x : sent) {
      if (x.user == user) mine.push_back(&x);
    }
    const auto& got = events[user];
    const size_t extra = c == 'f' ? s.forged : 0;
    if (got.size() < mine.size() || got.size() > mine.size() + extra) {
      std::string texts;
      for (const auto& e : got) texts += "\n  [" + std::string(e->Text().substr(0, 100)) + "]";
      ADD_FAILURE() << user << ": " << got.size() << " events for " << mine.size() << " statements:" << texts;
      miscounted = true;
      continue;
    }
    for (size_t i = 0; i < mine.size(); ++i) {
      const QueryEvent& e = *got[i];
      const written::Entry& w = *entries.at(user)[i];
      const Step& step = *mine[i]->step;
      of[&e] = mine[i];
      SCOPED_TRACE(user + " #" + std::to_string(i) + ": " + mine[i]->sql.substr(0, 60));
      EXPECT_EQ(std::llround(duration<double, std::micro>(e.Duration()).count()), w.queryMicros);
      EXPECT_EQ(std::llround(duration<double, std::micro>(e.LockTime()).count()), w.lockMicros);
      EXPECT_EQ(e.AffectedRows(), w.rowsSent);
      EXPECT_EQ(e.ExaminedRows(), w.rowsExamined);
      EXPECT_EQ(e.Database(), w.database);
      EXPECT_EQ(duration_cast<seconds>(e.CompletionTimestamp().time_since_epoch()).count(), w.time);
      if (step.clock) {  // the session's clock as the server wrote it
        EXPECT_GE(w.started, begun + *step.clock);
        EXPECT_LE(w.started, ended + *step.clock);
      }
      if (step.want == Want::kExact) {
        EXPECT_EQ(e.Text(), mine[i]->sql);
        EXPECT_FALSE(e.TextIsCut());
      } else if (step.want == Want::kHidden) {
        EXPECT_TRUE(e.TextIsCut());
      }
    }
  }
  if (miscounted) {  // where the others went
    std::string counts;
    for (const auto& [user, got] : events) {
      size_t bytes = 0;
      for (const auto& e : got) bytes = std::max(bytes, e->Text().size());
      counts += "\n  " + user + ": " + std::to_string(got.size()) + " events, longest text " + std::to_string(bytes) +
                " bytes";
    }
    ADD_FAILURE() << "events per account:" << counts;
  }
  // A canary shows only in its own statement's event, where that is not
  // hidden; the server's SET line only in a statement that holds one
  // (hidden or not, another entry's text would show it).
  for (const auto& [user, got] : events) {
    for (const auto& e : got) {
      const std::string text(e->Text());
      const Sent* own = of.contains(e.get()) ? of[e.get()] : nullptr;
      const size_t sets = written::Count(text, "\nSET timestamp=");
      EXPECT_LE(sets, own ? written::Count(own->sql, "\nSET timestamp=") : 0)
          << "an event of " << user << (e->TextIsCut() ? " (cut)" : " (not cut)")
          << " holds other entries' SET lines: " << text.substr(0, 160);
      std::vector<std::string> foreign;
      for (size_t at = text.find("canary-"); at != std::string::npos; at = text.find("canary-", at + 1)) {
        size_t end = at + 7;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-')) ++end;
        const std::string word = text.substr(at, end - at);
        if (!own || own->step->want == Want::kHidden || own->sql.find(word) == std::string::npos) {
          foreign.push_back(word);
        }
      }
      if (foreign.empty()) continue;
      ADD_FAILURE() << "an event of " << user << (e->TextIsCut() ? " (cut)" : " (not cut)") << " holds "
                    << foreign.size() << " canaries not its own (" << foreign.front() << ", ..., " << foreign.back()
                    << "): " << text.substr(0, 160);
    }
  }
}

TEST(ParserBoundariesMariaDBTest, EveryStatementOfInterleavedSessionsIsOneEventOfItsOwn) {
  const std::vector<Scenario> all = scenarios();
  std::vector<mdb::Account> accounts;
  for (const Scenario& s : all) {
    for (char c : {'a', 'b', 'f'}) accounts.push_back({userOf(s, c), kPassword, {"ALL ON appdb.*"}});
  }
  auto started = mdb::StartPrepared(
      {.extra_args = {"--slow-query-log=ON", "--long-query-time=0", "--slow-query-log-file=slow.log"}}, accounts,
      {"CREATE DATABASE appdb", "CREATE TABLE appdb.t (id INT PRIMARY KEY, name TEXT)",
       "INSERT INTO appdb.t VALUES (1, 'Smith'), (2, 'Jones'), (3, 'Brown')", "CREATE TABLE appdb.lit (v TEXT)",
       "CREATE TABLE appdb.booking (id INT, start INT, end INT)", "INSERT INTO appdb.booking VALUES (1, 10, 20)"});
  ASSERT_TRUE(started) << started.error().Text();
  mdb::Server& server = **started;
  std::string path;
  {
    auto admin = server.ConnectAdmin();
    ASSERT_TRUE(admin) << admin.error().Text();
    auto dir = mdb::QueryValue(admin->get(), "SELECT @@datadir");
    ASSERT_TRUE(dir && *dir);
    path = **dir + "/slow.log";
  }

  const int64_t begun = duration_cast<seconds>(system_clock::now().time_since_epoch()).count() - 5;
  std::vector<Sent> sent;
  std::vector<size_t> starts;                             // where each scenario's entries start in the log
  size_t from = written::WaitLogged(path, "SELECT @@datadir", 0);  // the set-up's last entry
  ASSERT_NE(from, std::string::npos);
  for (const Scenario& s : all) {
    std::map<char, mdb::Connection> conns;
    for (char c : {'a', 'b', 'f'}) {
      auto conn = server.Connect(userOf(s, c), kPassword, mdb::Transport::kTcp, "appdb");
      ASSERT_TRUE(conn) << conn.error().Text();
      conns[c] = std::move(*conn);
    }
    for (const Step& step : s.steps) {
      // The entries go in the order sent: each session's are written after
      // its reply, so the other session waits for them.
      if (!sent.empty() && sent.back().user != userOf(s, step.conn)) {
        from = written::WaitLogged(path, sent.back().sql, from);
        ASSERT_NE(from, std::string::npos) << sent.back().sql.substr(0, 80);
      }
      if (&step == &s.steps.front()) starts.push_back(written::ReadFile(path).size());
      const std::string sql = step.make ? step.make(written::ReadFile(path)) : step.sql;
      const Status st = mdb::Exec(conns[step.conn].get(), sql);
      EXPECT_EQ(!st, step.fails) << s.name << ": " << sql.substr(0, 80) << (st ? "" : " " + st.error().Text());
      sent.push_back({userOf(s, step.conn), written::AsLogged(sql), &step});
    }
  }
  ASSERT_NE(written::WaitLogged(path, sent.back().sql, from), std::string::npos);
  const int64_t ended = duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + 5;
  const std::string log = written::ReadFile(path);
  if (const char* keep = std::getenv("BW_SLOWLOG_CAPTURE")) std::ofstream(keep, std::ios::binary) << log;

  // What the server wrote, entry by entry.
  std::map<std::string, std::vector<std::string>> byUser;
  for (const Sent& x : sent) byUser[x.user].push_back(x.sql);
  const written::Log oracle = written::Walk(log, byUser);
  ASSERT_EQ(oracle.error, "");
  Entries entries;
  for (const written::Entry& e : oracle.entries) entries[e.user].push_back(&e);

  // Each scenario's part of the log alone, so that one's fault hides no
  // other's; it starts with the time its first entry inherits.
  starts.push_back(log.size());
  for (size_t n = 0; n < all.size(); ++n) {
    const size_t time = log.rfind("\n# Time: ", starts[n]);
    ASSERT_NE(time, std::string::npos);
    std::string part = log.substr(time + 1, log.find('\n', time + 1) - time);
    if (log.compare(starts[n], 8, "# Time: ") == 0) part.clear();
    part += log.substr(starts[n], starts[n + 1] - starts[n]);
    Events events = parse(part);
    expectScenario(all[n], sent, entries, events, begun, ended);
  }
  // And the whole log, as the agent reads it: every account's entries.
  Events events = parse(log);
  for (const auto& [user, got] : events) EXPECT_TRUE(entries.contains(user)) << "an event of no entry's user: " << user;
  std::string miscounted;
  for (const Scenario& s : all) {
    for (char c : {'a', 'b', 'f'}) {
      const size_t want = byUser[userOf(s, c)].size(), extra = c == 'f' ? s.forged : 0;
      const size_t got = events[userOf(s, c)].size();
      if (got < want || got > want + extra) {
        miscounted += "\n  " + userOf(s, c) + ": " + std::to_string(got) + " events for " + std::to_string(want);
      }
    }
  }
  EXPECT_EQ(miscounted, "") << "the whole log at once";
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::slowlog::parser
