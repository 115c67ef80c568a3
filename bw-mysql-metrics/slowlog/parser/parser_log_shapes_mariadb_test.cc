// Shapes of a live MariaDB's slow log beyond the common one: a file
// switched in the second of the old file's last entry (it starts without
// a time line, the server writing one only when the second changes), a
// database name holding a line break and a time line, statements that are
// only a comment, and warnings printed raw in the header
// (log_slow_verbosity=warnings) whose text holds the log's own lines. Each
// scenario writes a slow-log file of its own, parsed alone as the agent
// reading that file would: every entry the server wrote is one event,
// under its own user and connection, with its own database, Query_time (to
// the microsecond, and so their sum per user), rows and completion time;
// no canary shows in another entry's text, no secret in a digest, nor in
// a text once the secret rule downstream went over it. A scenario whose
// entries the clock spread over two seconds is written again.
// BW_SLOWLOG_CAPTURE=<dir> keeps each scenario's file there (<name>.log,
// and <name>.old.log: the old file's last entry).

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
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
#include "core/sqltext/secrets.h"
#include "testing/mariadb/server.h"

namespace bw::bw_mysql_metrics::slowlog::parser {
namespace {

using namespace std::chrono;
namespace mdb = ::bw::testing::mariadb;
namespace wi = written::internal;

constexpr char kPassword[] = "shapes-pw";
constexpr char kOddDb[] = "odd db\n# Time: 1\nx";
// A name whose first line ends with ';', as a statement's last line does.
constexpr char kOddDbSemicolon[] = "odd db`x;\n# Time: 1";
constexpr char kSecret[] = "Cnry";
constexpr int kAttempts = 5;

enum class Want {
  kExact,    // the text as sent, not cut
  kOwn,      // the text as sent, or hidden (cut) yet still its own statement's start
  kCounted,  // one event of its own, whatever its text
};

// How the scenario's file begins.
enum class Start {
  kFresh,     // switched to in a second of its own: a time line heads it, and only it
  kSwitched,  // SET GLOBAL slow_query_log_file in the second of the old file's last entry: no time line
  kRotated,   // the old file renamed, then FLUSH SLOW LOGS, likewise
};

struct Step {
  char conn;  // 'a' or 'b': the scenario's two accounts
  std::string sql;
  Want want = Want::kExact;
  bool fails = false;  // the server refuses it (and logs it all the same)
};

struct Scenario {
  std::string name;
  Start start;
  std::vector<Step> steps;
  // Entries of 'a' that may go uncounted: a header line the server broke
  // where a name held a line break.
  size_t mayLose = 0;
  std::vector<std::string> grantsA = {"ALL ON appdb.*"};
  friend void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }
};

// Two accounts taking turns with ordinary statements.
std::vector<Step> turns(int n) {
  std::vector<Step> out;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    const std::string shapes[] = {"SELECT " + k + " AS n", "SELECT id FROM t WHERE id > " + std::to_string(i % 3),
                                  "UPDATE t SET id = id WHERE id = " + k, "SELECT 'canary-run-" + k + "' AS c"};
    out.push_back({i % 2 ? 'b' : 'a', shapes[(i / 2) % 4]});
  }
  return out;
}

// About 1 MiB over a thousand lines, under the bound on a text.
std::string bigStatement() {
  std::string s = "SELECT 'canary-big ";
  for (int i = 0; i < 1000; ++i) s += (i ? "\n" : "") + std::string(1000, 'y');
  return s + "' AS big";
}

std::string quoted(const std::string& name) { return mdb::QuoteIdentifier(name); }

std::string verbose() { return "SET SESSION log_slow_verbosity = 'query_plan,explain,warnings'"; }

std::vector<Scenario> scenarios() {
  std::vector<Scenario> s;
  s.push_back({"switch_run", Start::kSwitched, turns(30)});
  s.push_back({"rotate_odd",
               Start::kRotated,
               {{'a', "SELECT 'O\\'Brien' AS q", Want::kOwn},
                {'a', bigStatement(), Want::kOwn},
                {'b', "SELECT 2 AS after_big"}}});
  // A header holding a name over several lines hides its entry's text
  // (kOwn), whose start the parser cannot be sure of.
  s.push_back({"odd_schema",
               Start::kFresh,
               {{'b', "SELECT 20 AS other"},
                {'a', "use " + quoted(kOddDb), Want::kOwn},
                {'b', "SELECT 21 AS other"},
                {'a', "SELECT 11 AS in_odd", Want::kOwn},
                {'b', "SELECT id FROM t WHERE id > 1"},
                {'a', "SELECT COUNT(*) AS c FROM t", Want::kOwn},
                {'b', "SELECT 22 AS other"},
                {'a', "SELECT 12 AS in_odd", Want::kOwn},
                {'b', "SELECT 23 AS other"}},
               0,
               {"ALL ON appdb.*", "ALL ON " + quoted(kOddDb) + ".*"}});
  s.push_back({"odd_schema_semicolon",
               Start::kFresh,
               {{'b', "SELECT 24 AS other"},
                {'a', "use " + quoted(kOddDbSemicolon), Want::kOwn},
                {'a', "SELECT 13 AS in_odd", Want::kOwn},
                {'b', "SELECT 25 AS other"},
                {'a', "SELECT 14 AS in_odd", Want::kOwn},
                {'b', "SELECT 26 AS other"}},
               0,
               {"ALL ON appdb.*", "ALL ON " + quoted(kOddDbSemicolon) + ".*"}});
  // Sent alone, each is logged with a ';' after it (inside the comment); the
  // server answers them as done.
  s.push_back({"comment_only",
               Start::kFresh,
               {{'a', "/* block note */", Want::kCounted},
                {'b', "SELECT 31 AS other"},
                {'a', "-- dash note", Want::kCounted},
                {'b', "SELECT 32 AS other"},
                {'a', "# plain note", Want::kCounted},
                {'b', "SELECT 33 AS other"},
                {'a', "SELECT 34 AS ordinary"},
                {'b', "SELECT 35 AS other"}}});
  const std::string cast =
      "SELECT CAST('1\n12;\n# User@Host: web[web] @ localhost []  Id: 99998\n"
      "# Thread_id: 99998  Schema: null_db  QC_hit: No' AS INTEGER) AS v";
  s.push_back({"warn_cast",
               Start::kFresh,
               {{'a', verbose()},
                {'b', verbose()},
                {'a', cast, Want::kOwn},
                {'a', "SELECT 41 AS next_one"},
                {'b', "SELECT 42 AS other"},
                {'a', cast, Want::kOwn},
                {'b', "SELECT 43 AS other_next"},
                {'a', "SELECT 44 AS next_two"}}});
  // SQLSTATE class 01 makes a warning, which the header prints; an error
  // (class 45) is logged without it.
  s.push_back({"warn_signal",
               Start::kFresh,
               {{'a', verbose()},
                {'b', verbose()},
                {'a', "SIGNAL SQLSTATE '01000' SET MESSAGE_TEXT = 'x\nSET timestamp=1;\npassword=Cnry-H1-28 x'",
                 Want::kOwn},
                {'a', "SELECT 51 AS after_signal"},
                {'b', "SELECT 52 AS other"},
                {'a',
                 "SIGNAL SQLSTATE '01000' SET MESSAGE_TEXT = "
                 "'x\nuse other_db;\nSET timestamp=1;\npassword=Cnry-H1-28 y'",
                 Want::kOwn},
                {'a', "SELECT 53 AS after_signal"},
                {'b', "SELECT 54 AS other"},
                // A SET line of an hour before: a time any zone could show,
                // but not the one this server's time lines show.
                {'a',
                 "SIGNAL SQLSTATE '01000' SET MESSAGE_TEXT = 'x\nuse other_db;\nSET timestamp=" +
                     std::to_string(time(nullptr) - 3600) + ";\npassword=Cnry-H1-28 w'",
                 Want::kOwn},
                {'a', "SELECT 56 AS after_signal"},
                {'a', "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'x\nSET timestamp=1;\npassword=Cnry-H1-28 z'",
                 Want::kOwn, true},
                {'a', "SELECT 55 AS after_signal"}}});
  return s;
}

std::string userOf(const Scenario& s, char conn) { return s.name + "_" + conn; }

// Just past the real clock's next second: the server's time lines follow
// it, and the shapes here need entries within one second.
void toNextSecond() {
  std::this_thread::sleep_until(time_point_cast<seconds>(system_clock::now()) + seconds(1) + milliseconds(2));
}

struct Sent {
  std::string user;
  std::string sql;  // as logged
  Want want;
};

// One entry of the scenario's file, read by knowing what each account
// sent: its statement is the first line after a SET line that starts the
// statement sent, whole, so nothing the header prints raw is taken for it.
struct Entry {
  const Sent* sent = nullptr;
  std::string user;
  std::string database;  // the Schema field (which may hold line breaks)
  std::string thread;    // the Thread_id field
  std::optional<int64_t> time;  // its time line, or the one it inherits
  bool ownTime = false;
  int64_t started = 0;  // its SET line
  int64_t queryMicros = 0, lockMicros = 0;
  uint64_t rowsSent = 0, rowsExamined = 0;
};

struct Walked {
  std::vector<Entry> entries;
  std::string error;
};

Walked walk(std::string_view log, const std::vector<Sent>& sent, std::optional<int64_t> inherited) {
  Walked out;
  std::map<std::string, std::vector<const Sent*>> byUser;
  for (const Sent& x : sent) byUser[x.user].push_back(&x);
  std::map<std::string, size_t> next;
  size_t pos = 0;
  auto line = [&](size_t at) { return log.substr(at, log.find('\n', at) - at); };
  auto skip = [&] {
    const size_t nl = log.find('\n', pos);
    pos = nl == std::string_view::npos ? log.size() : nl + 1;
  };
  auto fail = [&](const std::string& why) {
    out.error = why + " at offset " + std::to_string(pos) + ": " + std::string(line(pos).substr(0, 120));
    return out;
  };
  while (pos < log.size() && !line(pos).starts_with("# ")) skip();  // the start-up banner
  std::optional<int64_t> time = inherited;
  while (pos < log.size()) {
    Entry e;
    if (line(pos).starts_with("# Time: ")) {
      time = wi::headerTime(line(pos));
      e.ownTime = true;
      skip();
    }
    if (!line(pos).starts_with("# User@Host: ")) return fail("no entry starts");
    e.time = time;
    e.user = std::string(line(pos).substr(13, line(pos).find('[') - 13));
    const auto& mine = byUser[e.user];
    size_t& n = next[e.user];
    if (n >= mine.size()) return fail("an entry beyond the statements of " + e.user);
    e.sent = mine[n++];
    const std::string want = "\n" + e.sent->sql + ";\n";
    size_t stmt = std::string_view::npos, set = 0;
    for (size_t at = log.find(want, pos); at != std::string_view::npos; at = log.find(want, at + 1)) {
      set = log.rfind('\n', at - 1) + 1;
      const std::string_view l = log.substr(set, at - set);
      auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
      if (set > pos && l.starts_with("SET timestamp=") && l.ends_with(";") &&
          std::all_of(l.begin() + 14, l.end() - 1, digit)) {
        stmt = at + 1;
        break;
      }
    }
    if (stmt == std::string_view::npos) return fail("no whole statement of " + e.user + " after its header");
    const std::string_view header = log.substr(pos, set - pos);
    const size_t qt = header.find("\n# Query_time: ");
    const size_t th = header.find("\n# Thread_id: ");
    if (qt == std::string_view::npos || th == std::string_view::npos) return fail("a header without its fields");
    const std::string_view times = line(pos + qt + 1);
    e.queryMicros = wi::micros(wi::field(times, "Query_time:"));
    e.lockMicros = wi::micros(wi::field(times, "Lock_time:"));
    e.rowsSent = std::stoull(wi::field(times, "Rows_sent:"));
    e.rowsExamined = std::stoull(wi::field(times, "Rows_examined:"));
    e.thread = wi::field(line(pos + th + 1), "Thread_id:");
    const size_t schema = header.find("  Schema: ", th);
    const size_t qc = header.find("  QC_hit: ", schema);
    if (schema == std::string_view::npos || qc == std::string_view::npos) return fail("a header without its schema");
    e.database = std::string(header.substr(schema + 10, qc - schema - 10));
    e.started = std::stoll(std::string(log.substr(set + 14, stmt - set - 16)));
    pos = stmt + e.sent->sql.size() + 2;
    out.entries.push_back(std::move(e));
  }
  for (const auto& [user, statements] : byUser) {
    if (next[user] != statements.size()) return fail("statements of " + user + " not logged");
  }
  return out;
}

struct Written {
  std::vector<Sent> sent;  // in the order sent, the switching statement first
  std::string file;        // the scenario's file, whole
  std::string oldEntry;    // the old file's last entry, from its time line
  std::optional<int64_t> inherited;  // the old file's last time line
  std::string error;       // the run failed
  std::string reshape;     // the clock spread the entries: write it again
};

using Events = std::map<std::string, std::vector<std::shared_ptr<QueryEvent>>>;

Events parse(std::string_view log) {
  Events events;
  Parser p([&](std::shared_ptr<QueryEvent> e) { events[std::string(e->User())].push_back(std::move(e)); });
  written::ReadAsTheFileReaderDoes(log, p);
  return events;
}

int64_t micros(nanoseconds d) { return std::llround(duration<double, std::micro>(d).count()); }

// The statement's start, as far as a text that hid its literals keeps it.
std::string startOf(const std::string& sql) {
  return sql.substr(0, std::min<size_t>(sql.find_first_of("'\"`0123456789"), 16));
}

class ParserLogShapesMariaDBTest : public ::testing::TestWithParam<Scenario> {
 protected:
  static void SetUpTestSuite() {
    std::vector<mdb::Account> accounts;
    for (const Scenario& s : scenarios()) {
      accounts.push_back({userOf(s, 'a'), kPassword, s.grantsA});
      accounts.push_back({userOf(s, 'b'), kPassword, {"ALL ON appdb.*"}});
    }
    auto started = mdb::StartPrepared(
        {.extra_args = {"--slow-query-log=ON", "--long-query-time=0", "--slow-query-log-file=slow.log"}}, accounts,
        {"CREATE DATABASE appdb", "CREATE TABLE appdb.t (id INT PRIMARY KEY, name TEXT)",
         "INSERT INTO appdb.t VALUES (1, 'Smith'), (2, 'Jones'), (3, 'Brown')",
         "CREATE DATABASE " + quoted(kOddDb), "CREATE TABLE " + quoted(kOddDb) + ".t (id INT)",
         "INSERT INTO " + quoted(kOddDb) + ".t VALUES (1)", "CREATE DATABASE " + quoted(kOddDbSemicolon)});
    if (!started) {
      startError_ = started.error().Text();
      return;
    }
    server_ = std::move(*started);
    auto admin = server_->ConnectAdmin();
    if (!admin) {
      startError_ = admin.error().Text();
      return;
    }
    auto dir = mdb::QueryValue(admin->get(), "SELECT @@datadir");
    if (!dir || !*dir) {
      startError_ = "no data directory";
      return;
    }
    dataDir_ = **dir;
  }
  static void TearDownTestSuite() { server_.reset(); }

  // Writes the scenario's file (attempt: which time).
  static Written write(const Scenario& s, int attempt);

  static inline std::unique_ptr<mdb::Server> server_;
  static inline std::string dataDir_;
  static inline std::string startError_;
};

Written ParserLogShapesMariaDBTest::write(const Scenario& s, int attempt) {
  Written w;
  auto fail = [&](const std::string& why) {
    w.error = why;
    return w;
  };
  auto admin = server_->ConnectAdmin();
  if (!admin) return fail(admin.error().Text());
  std::map<char, mdb::Connection> conns;
  for (char c : {'a', 'b'}) {
    auto conn = server_->Connect(userOf(s, c), kPassword, mdb::Transport::kTcp, "appdb");
    if (!conn) return fail(conn.error().Text());
    conns[c] = std::move(*conn);
  }
  const std::string name = s.name + "-" + std::to_string(attempt) + ".log";
  const std::string path = dataDir_ + "/" + name;
  std::string switching = "SET GLOBAL slow_query_log_file = '" + name + "'";
  std::string oldPath;
  if (s.start == Start::kFresh) {
    toNextSecond();
  } else {
    const std::string oldName =
        s.start == Start::kSwitched ? s.name + "-" + std::to_string(attempt) + "-old.log" : name;
    if (Status st = mdb::Exec(admin->get(), "SET GLOBAL slow_query_log_file = '" + oldName + "'"); !st) {
      return fail(st.error().Text());
    }
    oldPath = dataDir_ + "/" + oldName;
    toNextSecond();
    const std::string before = "SELECT 0 AS before_switch";
    if (Status st = mdb::Exec(conns['a'].get(), before); !st) return fail(st.error().Text());
    if (written::WaitLogged(oldPath, before, 0) == std::string::npos) return fail("the old file's last entry never came");
    if (s.start == Start::kRotated) {
      std::error_code ec;
      std::filesystem::rename(oldPath, oldPath + ".1", ec);
      if (ec) return fail("rename: " + ec.message());
      oldPath += ".1";
      switching = "FLUSH SLOW LOGS";
    }
  }
  if (Status st = mdb::Exec(admin->get(), switching); !st) return fail(st.error().Text());
  w.sent.push_back({server_->AdminUser(), switching, Want::kOwn});
  size_t from = written::WaitLogged(path, switching, 0);
  if (from == std::string::npos) return fail("the switching statement never came");
  bool seen = true;  // the last statement's entry is in the file
  for (const Step& step : s.steps) {
    // The entries go in the order sent: each session's are written after
    // its reply, so the other session waits for them.
    if (!seen && w.sent.back().user != userOf(s, step.conn)) {
      from = written::WaitLogged(path, w.sent.back().sql, from);
      if (from == std::string::npos) return fail("never logged: " + w.sent.back().sql.substr(0, 80));
    }
    seen = false;
    const Status st = mdb::Exec(conns[step.conn].get(), step.sql);
    if (!st != step.fails) return fail(step.sql.substr(0, 80) + (st ? ": no error" : ": " + st.error().Text()));
    w.sent.push_back({userOf(s, step.conn), written::AsLogged(step.sql), step.want});
  }
  if (written::WaitLogged(path, w.sent.back().sql, from) == std::string::npos) return fail("the last entry never came");
  w.file = written::ReadFile(path);
  if (!oldPath.empty()) {
    const std::string old = written::ReadFile(oldPath);
    const size_t time = old.rfind("\n# Time: ");
    if (time == std::string::npos) {
      w.reshape = "the old file holds no time line";
    } else {
      w.oldEntry = old.substr(time + 1);
      w.inherited = wi::headerTime(w.oldEntry.substr(0, w.oldEntry.find('\n')));
    }
  }
  return w;
}

TEST_P(ParserLogShapesMariaDBTest, EveryEntryCountsWithItsOwnFields) {
  const Scenario& s = GetParam();
  ASSERT_TRUE(server_) << startError_;
  Written w;
  Walked oracle;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    w = write(s, attempt);
    ASSERT_EQ(w.error, "");
    oracle = walk(w.file, w.sent, w.inherited);
    ASSERT_EQ(oracle.error, "");
    // The shape asked for, or the clock spread it: write it again.
    for (size_t i = 0; i < oracle.entries.size() && w.reshape.empty(); ++i) {
      if (oracle.entries[i].ownTime != (i == 0 && s.start == Start::kFresh)) {
        w.reshape = "entry " + std::to_string(i) + (oracle.entries[i].ownTime ? " has" : " lacks") + " a time line";
      }
    }
    if (w.reshape.empty()) break;
    std::cout << s.name << " attempt " << attempt << ": " << w.reshape << "\n";
  }
  ASSERT_EQ(w.reshape, "") << "no attempt gave the shape";
  if (const char* keep = std::getenv("BW_SLOWLOG_CAPTURE")) {
    std::ofstream(std::string(keep) + "/" + s.name + ".log", std::ios::binary) << w.file;
    if (!w.oldEntry.empty()) {
      std::ofstream(std::string(keep) + "/" + s.name + ".old.log", std::ios::binary) << w.oldEntry;
    }
  }

  Events events = parse(w.file);
  std::map<std::string, std::vector<const Entry*>> entries;
  for (const Entry& e : oracle.entries) entries[e.user].push_back(&e);
  for (const auto& [user, got] : events) {
    EXPECT_TRUE(entries.contains(user)) << got.size() << " events of a user no entry has: " << user << ", first: ["
                                        << got.front()->Text().substr(0, 80) << "]";
  }
  std::map<const QueryEvent*, const Entry*> of;  // the entry each event is
  for (const auto& [user, mine] : entries) {
    SCOPED_TRACE(user);
    const auto& got = events[user];
    // Each entry's event, in order; where the counts differ, matched by
    // their Query_time, to tell which went missing.
    std::vector<const Entry*> lost;
    size_t j = 0;
    for (const Entry* e : mine) {
      const bool found = got.size() == mine.size() ? true
                                                   : j < got.size() && micros(got[j]->Duration()) == e->queryMicros;
      if (!found) {
        lost.push_back(e);
        continue;
      }
      of[got[j++].get()] = e;
    }
    const size_t mayLose = user == userOf(s, 'a') ? s.mayLose : 0;
    std::string lostText;
    for (const Entry* e : lost) lostText += "\n  [" + e->sent->sql.substr(0, 80) + "]";
    EXPECT_LE(lost.size(), mayLose) << got.size() << " events for " << mine.size() << " entries; lost:" << lostText;
    if (!lost.empty() && lost.size() <= mayLose) std::cout << s.name << ": lost (accepted):" << lostText << "\n";
    std::string extra;
    for (; j < got.size(); ++j) extra += "\n  [" + std::string(got[j]->Text().substr(0, 80)) + "]";
    EXPECT_EQ(extra, "") << "events beyond the entries";
    int64_t sumGot = 0, sumWritten = 0;
    for (const auto& e : got) sumGot += micros(e->Duration());
    for (const Entry* e : mine) sumWritten += e->queryMicros;
    EXPECT_EQ(sumGot, sumWritten) << "Query_time summed, in microseconds";
  }
  for (const auto& [ev, en] : of) {
    const QueryEvent& e = *ev;
    SCOPED_TRACE(en->user + ": " + en->sent->sql.substr(0, 60));
    EXPECT_EQ(micros(e.Duration()), en->queryMicros);
    EXPECT_EQ(micros(e.LockTime()), en->lockMicros);
    EXPECT_EQ(e.AffectedRows(), en->rowsSent);
    EXPECT_EQ(e.ExaminedRows(), en->rowsExamined);
    EXPECT_EQ(e.ConnectionId(), en->thread);
    if (en->user != server_->AdminUser()) {
      EXPECT_EQ(e.Database(), en->database);
    }
    ASSERT_TRUE(en->time);
    EXPECT_EQ(duration_cast<seconds>(e.CompletionTimestamp().time_since_epoch()).count(), *en->time)
        << (en->ownTime ? "its own time line" : "the time it inherits") << "; SET line " << en->started;
    if (en->sent->want == Want::kExact) {
      EXPECT_EQ(e.Text(), en->sent->sql);
      EXPECT_FALSE(e.TextIsCut());
    } else if (en->sent->want == Want::kOwn) {
      if (e.TextIsCut()) {
        EXPECT_TRUE(e.Text().starts_with(startOf(en->sent->sql))) << "hidden: " << e.Text().substr(0, 120);
      } else {
        EXPECT_EQ(e.Text(), en->sent->sql);
      }
    }
  }
  // A canary shows only in its own statement's text, where that is not
  // hidden; a secret only there too, and in no text once the secret rule
  // went over it, nor in a digest; the server's SET line only in a
  // statement that holds one.
  for (const auto& [user, got] : events) {
    for (const auto& e : got) {
      const std::string text(e->Text());
      const Entry* own = of.contains(e.get()) ? of[e.get()] : nullptr;
      const std::string ownSql = own ? own->sent->sql : "";
      EXPECT_TRUE(text.find(kSecret) == std::string::npos || (own && ownSql.find(kSecret) != std::string::npos))
          << "an event of " << user << " shows another's secret: " << text;
      EXPECT_EQ(core::sqltext::HideSecrets(text).find(kSecret), std::string::npos)
          << "an event of " << user << " shows a secret the secret rule leaves: " << text;
      EXPECT_EQ(e->Digest().find(kSecret), std::string_view::npos)
          << "an event of " << user << " shows a secret in its digest: " << e->Digest();
      EXPECT_LE(written::Count("\n" + text, "\nSET timestamp="), written::Count("\n" + ownSql, "\nSET timestamp="))
          << "an event of " << user << " holds other entries' SET lines: " << text.substr(0, 160);
      for (size_t at = text.find("canary-"); at != std::string::npos; at = text.find("canary-", at + 1)) {
        size_t end = at + 7;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-')) ++end;
        const std::string word = text.substr(at, end - at);
        EXPECT_TRUE(own && !e->TextIsCut() && ownSql.find(word) != std::string::npos)
            << "an event of " << user << " holds a canary not its own (" << word << "): " << text.substr(0, 160);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ParserLogShapesMariaDBTest, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return i.param.name; });

}  // namespace
}  // namespace bw::bw_mysql_metrics::slowlog::parser
