// The InnoDB status task over scripted status texts and a fake clock: its
// pacing, the hold after slow reads, the read errors that end it, parse
// failures, and the deadlock and foreign-key events.

#include "bw-mysql-metrics/collectors/innodb_status.h"

#include <gtest/gtest.h>

#include <atomic>

#include "bw-mysql-metrics/collectors/table.h"
#include "bw-mysql-metrics/collectors/test_rig.h"
#include "checkin/checkin_internal.h"
#include "log/logtest/logtest.h"
#include "sqldb/errors.h"
#include "testing/sqlfake/sqlfake.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

using namespace std::chrono_literals;
using core::ts::Ts;
using testkit::Rig;
namespace sqlfake = ::bw::testing::sqlfake;

std::string statusText(const std::vector<std::pair<std::string, std::string>>& sections) {
  std::string t = std::string(37, '=') + "\n2024-03-05 10:15:42 0x7f8b INNODB MONITOR OUTPUT\n" + std::string(37, '=') + "\n";
  for (const auto& [title, body] : sections) {
    const std::string dashes(title.size(), '-');
    t += dashes + "\n" + title + "\n" + dashes + "\n" + body + "\n";
  }
  return t + std::string(28, '-') + "\nEND OF INNODB MONITOR OUTPUT\n" + std::string(28, '=') + "\n";
}

std::string deadlock(const std::string& when) {
  return when +
         "\n*** (1) TRANSACTION:\nMySQL thread id 1\nUPDATE t SET a = 1 WHERE id = 2\n"
         "*** (1) WAITING FOR THIS LOCK TO BE GRANTED:\n*** (2) TRANSACTION:\nMySQL thread id 2\n"
         "DELETE FROM t WHERE id = 1\n*** (2) HOLDS THE LOCK(S):\n*** WE ROLL BACK TRANSACTION (1)";
}

std::string foreignKey(const std::string& when) {
  return when + " Transaction:\nMySQL thread id 3\nINSERT INTO child VALUES (1, 42)\n"
                "Foreign key constraint fails for table `shop`.`child`:";
}

// A status text with LOG's sequence number and, when given, a deadlock and
// a foreign-key error.
std::string text(double lsn, const std::string& dl = "", const std::string& fk = "") {
  std::vector<std::pair<std::string, std::string>> s;
  if (!fk.empty()) s.push_back({"LATEST FOREIGN KEY ERROR", foreignKey(fk)});
  if (!dl.empty()) s.push_back({"LATEST DETECTED DEADLOCK", deadlock(dl)});
  s.push_back({"LOG", "Log sequence number " + std::to_string(static_cast<int64_t>(lsn))});
  return statusText(s);
}

class InnodbStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checkin::internal::ResetForTesting();
    rig.env.db = sql.DB();
  }

  // Runs the task over the script while body hands it ticks.
  void run(const std::function<void(Rig::Ticking&)>& body) {
    Rig::Ticking t;
    t.task = chan::Go(kInnodbStatusTask, [this, &t](const chan::Signal& stop) {
      Context ctx(rig.env, kInnodbStatusTask, fake, stop);
      InnodbStatus c(ctx, settings, parser);
      RunPeriodic(c, ctx, t.ticks);
    });
    body(t);
  }
  // The next read answers r; every read takes readTakes on the fake clock.
  void answer(sqlfake::Reply r) {
    sql.Expect("/*test*/ SHOW ENGINE INNODB STATUS").Answers([this, r](const sqlfake::Call&) {
      fake.Advance(readTakes);
      return r;
    });
  }
  // The server's three columns, the status text last.
  void answer(const std::string& status) {
    answer(sqlfake::Reply::Rows({"Type", "Name", "Status"}, {{"InnoDB", "", status}}));
  }
  int readCount() { return static_cast<int>(sql.Calls().size()); }
  // The sample of the tick, with its second and the log sequence it holds.
  void expectSample(uint32_t second, double lsn) {
    auto s = rig.env.metricData.Receive();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Timestamp, Ts(second));
    EXPECT_EQ(s->Host, Rig::kHost);
    const core::telemetry::Specimen p = s->Get("mysql.innodb.log_sequence");
    EXPECT_EQ(p.Value, lsn) << second;
    EXPECT_EQ(p.Type, 'g');
  }
  std::string health() { return checkin::internal::Table()[kInnodbStatusTask].Status; }

  std::shared_ptr<log::logtest::CaptureSink> sink =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs{sink, log::LogLevel::kInfo};
  Rig rig;
  clock::FakeClock fake;
  InnodbStatusSettings settings{.period = 1, .foreignKeyEvents = true};
  std::shared_ptr<innodbstatus::ParserState> parser = std::make_shared<innodbstatus::ParserState>();
  std::chrono::nanoseconds readTakes{1ms};
  sqlfake::Script sql;
};

// Once per period at the host's second; the cache every second between;
// under high alert every 5 s; no read while the server is not answering.
TEST_F(InnodbStatusTest, ReadsAtTheHostsSecondAndSendsTheCacheBetween) {
  settings.period = 60;
  const uint32_t due = Ts(1020).RandomlyWithin(60, static_cast<uint32_t>(Rig::kHost)).Seconds();
  ASSERT_NE(Ts(due + 10).RandomlyWithin(60, static_cast<uint32_t>(Rig::kHost)).Seconds(), due + 10);
  std::atomic<int> aliveAsked = 0;
  rig.env.hooks.isAlive = [&aliveAsked] { return ++aliveAsked > 1; };
  answer(text(5));
  answer(text(6));
  run([&](Rig::Ticking& t) {
    t.Tick(due);      // not answering: ignored
    t.Tick(due - 1);  // not the host's second, nothing read yet: nothing to send
    t.Tick(due);
    expectSample(due, 5);
    EXPECT_EQ(readCount(), 1);
    rig.env.faultHighAlert->Set(true);
    for (uint32_t s = due + 1; s < due + 5; ++s) {
      t.Tick(s);
      expectSample(s, 5);
    }
    t.Tick(due + 5);
    expectSample(due + 5, 6);
    rig.env.faultHighAlert->Set(false);
    t.Tick(due + 10);
    expectSample(due + 10, 6);
    EXPECT_EQ(readCount(), 2);
  });
  EXPECT_EQ(health(), "OK");
}

// Reads averaging more than half a second suspend reading for ten periods
// and 5 s; the first eleven always run.
TEST_F(InnodbStatusTest, SlowReadsSuspendReading) {
  readTakes = 600ms;
  for (int i = 0; i < 13; ++i) answer(text(i));
  run([&](Rig::Ticking& t) {
    for (uint32_t s = 1000; s <= 1050; ++s) {
      t.Tick(s);
      expectSample(s, (s - 1000) / 5);
    }
    EXPECT_EQ(readCount(), 11);
    t.Tick(1055);  // the twelfth slot: the hold starts, nothing is sent
    for (uint32_t s = 1056; s < 1070; ++s) {
      t.Tick(s);
      expectSample(s, 10);
    }
    EXPECT_EQ(readCount(), 11);
    EXPECT_EQ(health(), "Warn");
    // The average starts again from 0 and takes each read in at once.
    t.Tick(1070);
    expectSample(1070, 11);
    t.Tick(1075);
    expectSample(1075, 12);
  });
  EXPECT_EQ(sink->LinesWith("temporarily disabling"),
            std::vector<std::string>{"temporarily disabling SHOW ENGINE INNODB STATUS: runtime = 0.60s"});
}

// What each read error does: four end the task, the others are retried at
// the next slot. Once PROCESS is known to be missing, nothing is sent.
TEST_F(InnodbStatusTest, ReadErrors) {
  using sqlfake::Reply;
  const Reply noRow = Reply::Rows({"Type", "Name", "Status"});
  struct Case {
    std::string name;
    std::vector<Reply> answers;  // empty text: text(1)
    bool ends;
    std::string health;
    std::string line;
  } cases[] = {
      {"unsupported", {Reply::ServerError(sqldb::kErUnknownStorageEngine, "Unknown storage engine 'InnoDB'")}, true,
       "Warn", kInnodbStatusUnsupported},
      {"neither one nor three columns", {Reply::Rows({"Type", "Status"}, {{"InnoDB", "x"}})}, true, "Warn",
       "SHOW ENGINE INNODB STATUS returns 2 columns"},
      {"no row at the first read", {noRow}, true, "Warn", kInnodbStatusNoRows},
      {"no row later", {Reply(), noRow}, false, "Error", "getInnodbStatus: sql: no rows in result set"},
      {"an empty status", {Reply::Rows({"Status"}, {{std::nullopt}})}, false, "Error", "getInnodbStatus: EOF"},
      {"the server's error", {Reply::ServerError(sqldb::kErrServerLost, "Lost connection to server during query")},
       false, "Error", "getInnodbStatus: Error 2013 (HY000): Lost connection to server during query"},
      {"no PROCESS", {Reply::ServerError(sqldb::kErSpecificAccessDenied, "Access denied; you need the PROCESS privilege")},
       true, "Warn", kInnodbStatusNoProcess},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    checkin::internal::ResetForTesting();
    for (auto& a : c.answers) {
      if (a.columns.empty() && !a.error) {
        answer(text(1));
      } else {
        answer(a);
      }
    }
    if (!c.ends) answer(text(9));
    const int before = readCount();
    run([&](Rig::Ticking& t) {
      for (size_t i = 0; i < c.answers.size(); ++i) t.Tick(1000 + 5 * static_cast<uint32_t>(i));
      const uint32_t next = 1000 + 5 * static_cast<uint32_t>(c.answers.size());
      if (c.answers.size() > 1) expectSample(1000, 1);
      t.Tick(next);  // the next slot: read again unless the task ended
      if (!c.ends) expectSample(next, 9);
    });
    EXPECT_EQ(readCount() - before, static_cast<int>(c.answers.size()) + (c.ends ? 0 : 1));
    EXPECT_TRUE(sink->Contains(c.line)) << sink->Text();
    if (c.ends) {
      EXPECT_EQ(health(), c.health);
    }
    sink->Take();
  }
  // The missing privilege is recorded, with its event.
  auto e = rig.env.eventQueue.TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "MySQL User Lacks Privileges");
  EXPECT_FALSE(rig.env.metricData.TryReceive());
  const int before = readCount();
  run([&](Rig::Ticking& t) { t.Tick(1000); });
  EXPECT_EQ(readCount(), before);
  EXPECT_TRUE(sink->Contains(kInnodbStatusNoProcess));
}

// A text that is no status text fails the read: nothing is sent, nothing
// is left to repeat, and it is logged once per run of failures.
TEST_F(InnodbStatusTest, ParseFailures) {
  std::string unframed = text(7);
  unframed[0] = '-';  // the opening lines differ
  answer(text(5));
  answer(unframed);
  answer(unframed);
  run([&](Rig::Ticking& t) {
    t.Tick(1000);
    expectSample(1000, 5);
    t.Tick(1005);  // fails: nothing sent
    t.Tick(1006);
    t.Tick(1010);
  });
  EXPECT_FALSE(rig.env.metricData.TryReceive());
  EXPECT_EQ(health(), "Error");
  EXPECT_EQ(sink->LinesWith("could not parse"),
            std::vector<std::string>{
                "could not parse SHOW ENGINE INNODB STATUS: could not parse SHOW ENGINE INNODB STATUS"});
}

// A section that does not read fails alone: it is logged (its text once),
// the other sections' values go out, and the read counts, events and all.
TEST_F(InnodbStatusTest, AFailingSectionFailsAlone) {
  auto broken = [](double lsn, const std::string& fk) {
    return statusText({{"LATEST FOREIGN KEY ERROR", foreignKey(fk)},
                       {"LOG", "Log sequence number " + std::to_string(static_cast<int64_t>(lsn))},
                       {"ROW OPERATIONS", "state: sleeping"}});
  };
  answer(broken(7, "2024-03-05 09:00:00"));
  answer(broken(8, "2024-03-05 09:05:00"));
  run([&](Rig::Ticking& t) {
    t.Tick(1000);
    expectSample(1000, 7);
    t.Tick(1001);
    expectSample(1001, 7);
    t.Tick(1005);
    expectSample(1005, 8);
  });
  EXPECT_EQ(health(), "OK");
  // The second read is not the first: its new foreign-key error is an event.
  auto e = rig.env.eventQueue.TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "MySQL new Foreign Key error");
  EXPECT_TRUE(sink->LinesWith("could not parse").empty()) << sink->Text();
  EXPECT_EQ(sink->LinesWith("error parsing SHOW ENGINE INNODB STATUS section ROW OPERATIONS"),
            (std::vector<std::string>{
                "error parsing SHOW ENGINE INNODB STATUS section ROW OPERATIONS \nstate: sleeping",
                "error parsing SHOW ENGINE INNODB STATUS section ROW OPERATIONS"}));
}

// Deadlocks and foreign-key errors already there at the first read are only
// remembered; new ones are one event each, the same text again none.
TEST_F(InnodbStatusTest, DeadlockAndForeignKeyEvents) {
  for (bool fkEvents : {true, false}) {
    SCOPED_TRACE(fkEvents);
    settings.foreignKeyEvents = fkEvents;
    parser = std::make_shared<innodbstatus::ParserState>();
    answer(text(1, "2024-03-05 10:00:00", "2024-03-05 09:00:00"));
    answer(text(2, "2024-03-05 10:00:00", "2024-03-05 09:00:00"));
    answer(text(3, "2024-03-05 10:05:00", "2024-03-05 09:05:00"));
    answer(text(4, "2024-03-05 10:05:00"));
    answer(text(5, "2024-03-05 10:05:00", "2024-03-05 09:05:00"));
    std::vector<api_client::Event> events;
    run([&](Rig::Ticking& t) {
      for (uint32_t s = 1000; s <= 1020; s += 5) {
        t.Tick(s);
        expectSample(s, (s - 1000) / 5 + 1);
        while (auto e = rig.env.eventQueue.TryReceive()) events.push_back(*e);
        if (s == 1005) {
          EXPECT_TRUE(events.empty());
        }
      }
    });
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e.Type);
    // The foreign-key error comes back after it went away: reported again.
    const std::vector<std::string> want =
        fkEvents ? std::vector<std::string>{"MySQL deadlock", "MySQL new Foreign Key error", "MySQL new Foreign Key error"}
                 : std::vector<std::string>{"MySQL deadlock"};
    ASSERT_EQ(types, want);
    const api_client::Event& d = events[0];
    EXPECT_EQ(d.Host, Rig::kHost);
    EXPECT_EQ(d.Level, "warn");
    EXPECT_EQ(d.Start, core::ts::FromTime(fake.Now()).Seconds());
    EXPECT_EQ(d.UUID.size(), 32u);
    EXPECT_TRUE(d.Message.starts_with("Query ")) << d.Message;
    EXPECT_NE(d.Message.find(" was killed due a deadlock with query "), std::string::npos) << d.Message;
    if (fkEvents) {
      const api_client::Event& f = events[1];
      EXPECT_EQ(f.Start, 1010u);
      EXPECT_EQ(f.Host, Rig::kHost);
      EXPECT_NE(f.Digest, 0u);
      EXPECT_TRUE(f.Message.ends_with("triggered a Foreign Key error: Foreign key constraint fails for table "
                                      "`shop`.`child`"))
          << f.Message;
    }
  }
}

// A restarted task starts again from its first read, with the state its
// frame keeps: the deadlock it saw is not reported, a section's text is
// not logged again.
TEST_F(InnodbStatusTest, ARestartKeepsTheParserState) {
  const std::string broken = statusText({{"LATEST DETECTED DEADLOCK", deadlock("2024-03-05 10:00:00")},
                                         {"ROW OPERATIONS", "state: sleeping"}});
  for (int run_ = 0; run_ < 2; ++run_) {
    answer(broken);
    answer(text(2, "2024-03-05 10:00:00"));
    run([&](Rig::Ticking& t) {
      t.Tick(1000);
      t.Tick(1005);
      expectSample(1005, 2);
    });
  }
  EXPECT_FALSE(rig.env.eventQueue.TryReceive());
  EXPECT_EQ(sink->LinesWith("\nstate: sleeping").size(), 1u);
  EXPECT_EQ(sink->LinesWith("error parsing SHOW ENGINE INNODB STATUS section ROW OPERATIONS").size(), 2u);
}

// The table's row: show-innodb-status 0 starts nothing; otherwise one task
// under its name, with a handle check-in.
TEST(InnodbStatusRow, StartsOnlyWithAPeriod) {
  const Row* row = nullptr;
  for (const Row& r : Table()) {
    if (r.name == kInnodbStatusTask) row = &r;
  }
  ASSERT_NE(row, nullptr);
  for (int period : {0, 60}) {
    SCOPED_TRACE(period);
    checkin::internal::ResetForTesting();
    Rig rig;
    rig.opts.showInnodbStatus = period;
    rig.env.oneSecondTicker = core::polytick::New(1s, 1s);
    metricagent::Tasks tasks(clock::Real());
    rig.env.tasks = &tasks;
    chan::Signal stop;
    StartCollectors(rig.env, {*row}, stop);
    EXPECT_EQ(tasks.Names(), period > 0 ? std::vector<std::string>{kInnodbStatusTask} : std::vector<std::string>{});
    tasks.StopAll();
    rig.env.oneSecondTicker->Stop();
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
