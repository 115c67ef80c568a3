#include "bw-mysql-metrics/slowlog/parser/parser.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bw-mysql-metrics/slowlog/parser/forms_test_util.h"
#include "bw-mysql-metrics/slowlog/parser/parser_internal.h"
#include "core/digest/mysql/mysql.h"
#include "core/sqltext/secrets.h"
#include "text/linecut/line_cut.h"
#include "core/ident/ident.h"
#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics::slowlog::parser {
namespace {

using namespace std::chrono;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::IsEmpty;
namespace logtest = ::bw::log::logtest;

using Events = std::vector<std::shared_ptr<QueryEvent>>;

// Feeds text line by line (a final line break adds no empty line), then
// the end of the input.
Events parseText(std::string_view text) {
  Events out;
  Parser p([&out](std::shared_ptr<QueryEvent> e) { out.push_back(std::move(e)); });
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    p.Line(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  p.Flush();
  return out;
}

std::string readTestdata(const std::string& name) {
  std::ifstream in(std::string(BW_SLOWLOG_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return TimePoint(duration_cast<system_clock::duration>(
      sys_days(year(y) / month(mo) / day(d)).time_since_epoch() + hours(h) + minutes(mi) + seconds(s) + frac));
}

uint64_t idOf(std::string text) { return core::ident::IDFromBytes(core::digest::mysql::Digest(std::move(text)).Digest); }

class ParserTest : public ::testing::Test {
 protected:
  std::shared_ptr<logtest::CaptureSink> sink_ = std::make_shared<logtest::CaptureSink>(logtest::TextOnly);
  logtest::SinkScope logs_{sink_, log::LogLevel::kDebug};
};

// The five-line entry of MySQL 5.7: every field of the event.
TEST_F(ParserTest, OneMySQLEntryGivesEveryField) {
  const Events ev = parseText(
      "# Time: 2023-11-15T10:23:45.123456Z\n"
      "# User@Host: root[root] @ localhost []  Id:     3\n"
      "# Query_time: 0.000171  Lock_time: 0  Rows_sent: 1  Rows_examined: 0\n"
      "SET timestamp=1700043825;\n"
      "select 1;\n"
      "\n");
  ASSERT_EQ(ev.size(), 1u);
  const QueryEvent& e = *ev[0];
  EXPECT_EQ(e.User(), "root");
  EXPECT_EQ(e.Origin(), "localhost");
  EXPECT_EQ(e.ConnectionId(), "3");
  EXPECT_EQ(e.Text(), "select 1");
  EXPECT_EQ(e.Digest(), "select ?");
  EXPECT_EQ(e.Verb(), "select");
  EXPECT_EQ(e.QueryID(), idOf("select 1"));
  EXPECT_EQ(e.Duration(), microseconds(171));
  EXPECT_EQ(e.LockTime(), nanoseconds(0));
  EXPECT_EQ(e.AffectedRows(), 1u);
  EXPECT_EQ(e.ExaminedRows(), 0u);
  EXPECT_EQ(e.Database(), kNullDatabase);
  EXPECT_EQ(e.Action(), "query");
  EXPECT_FALSE(e.SlowQueryFlag());
  EXPECT_EQ(e.CompletionTimestamp(), utc(2023, 11, 15, 10, 23, 45, microseconds(123456)));
  EXPECT_EQ(e.Timestamp(), e.CompletionTimestamp() - microseconds(171));
  EXPECT_THAT(sink_->Lines(), IsEmpty());
}

// Entries of several shapes, each with the fields that tell them apart.
TEST_F(ParserTest, EntryShapes) {
  struct Want {
    std::string text;
    std::string user, origin, connection, database;
    nanoseconds duration{0}, lockTime{0};
    uint64_t rowsExamined = 0;
    TimePoint completion{};
  };
  struct Case {
    std::string name;
    std::string log;
    std::vector<Want> want;
    std::string logged = "";  // a line the parser must log, if any
  };
  const TimePoint t45 = utc(2023, 11, 15, 10, 23, 45);
  const Case cases[] = {
      {"two-digit year, two blanks and a one-digit hour, as UTC",
       "# Time: 231115  7:05:09\n# User@Host: a[a] @ h []\n"
       "# Query_time: 0.5  Lock_time: 0.1  Rows_sent: 0  Rows_examined: 4\nselect 2;\n",
       {{"select 2", "a", "h", "", kUnknownDatabase, milliseconds(500), milliseconds(100), 4,
         utc(2023, 11, 15, 7, 5, 9)}},
       ""},
      {"blank host before a bracketed address: the address is the origin",
       "# Time: 231115 10:23:45\n# User@Host: [app] @  [10.0.0.5]  Id:  12\n"
       "# Query_time: 0.001  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nselect 3;\n",
       {{"select 3", "app", "10.0.0.5", "12", kNullDatabase, milliseconds(1), {}, 0, t45}}},
      {"a multi-line statement keeps its line breaks; only the final ';' goes",
       "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n"
       "# Query_time: 0.001  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nselect 'a;'\n  from t\n where x;;\n",
       {{"select 'a;'\n  from t\n where x;", "a", "h", "", kUnknownDatabase, milliseconds(1), {}, 0, t45}}},
      {"the server's underflowed time is a microsecond, and a longer lock time too",
       "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n"
       "# Query_time: 18446744073709.551615  Lock_time: 0.5  Rows_sent: 0  Rows_examined: 0\nselect 4;\n",
       {{"select 4", "a", "h", "", kUnknownDatabase, microseconds(1), microseconds(1), 0, t45}}},
      {"a Query_time over a year abandons the entry",
       "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n"
       "# Query_time: 40000000  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nselect 5;\n",
       {},
       // Nothing of the line but its label: it may be a statement's.
       "invalid Query_time \"<8 bytes>\" <8 bytes> > 3.1536e+07 : \"# Query_time: <55 bytes>\""},
      {"a negative Query_time abandons the entry",
       "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n"
       "# Query_time: -1  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nselect 5;\n",
       {},
       "cannot parse Query_time: \"# Query_time: <49 bytes>\""},
      {"a bad Rows_sent abandons the entry",
       "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n"
       "# Query_time: 0  Lock_time: 0  Rows_sent: x  Rows_examined: 0\nselect 5;\n",
       {},
       "cannot parse Rows_sent: "},
      {"a bad Rows_examined abandons the entry",
       "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n"
       "# Query_time: 0  Lock_time: 0  Rows_sent: 1  Rows_examined: many\nselect 5;\n",
       {},
       "cannot parse Rows_examined: "},
      {"further fields after the Rows_examined number are MySQL 8's log_slow_extra",
       "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []  Id: 9\n"
       "# Query_time: 0.25  Lock_time: 0  Rows_sent: 1  Rows_examined: 77 Thread_id: 9 Errno: 0\nselect 6;\n",
       {{"select 6", "a", "h", "9", kNullDatabase, milliseconds(250), {}, 77, t45}}},
      {"a time that does not parse drops the entry",
       "# Time: yesterday\n# User@Host: a[a] @ h []\n"
       "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nselect 7;\n",
       {},
       "cannot parse time: \"# Time: <9 bytes>\""},
      {"a time not after the year 2000 drops the entry",
       "# Time: 2000-01-01T01:01:01Z\n# User@Host: a[a] @ h []\n"
       "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nselect 7;\n",
       {},
       "cannot parse time: "},
      {"a user line the pattern refuses drops the entry",
       "# Time: 231115 10:23:45\n# User@Host: nobody\n"
       "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nselect 7;\n",
       {},
       "cannot parse user line: \"# User@Host: <7 bytes>\""},
      {"a statement of comments alone ran (\"Query was empty\") and counts, whatever its comment's kind",
       "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n"
       "# Query_time: 0.000046  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nSET timestamp=1700043825;\n"
       "/* nothing */;\n"
       "# User@Host: a[a] @ h []\n"
       "# Query_time: 0.000016  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nSET timestamp=1700043825;\n"
       "-- dash note;\n"
       "# User@Host: a[a] @ h []\n"
       "# Query_time: 0.000003  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nSET timestamp=1700043825;\n"
       "# plain note;\n",
       {{"/* nothing */", "a", "h", "", kUnknownDatabase, microseconds(46), {}, 0, t45},
        {"-- dash note", "a", "h", "", kUnknownDatabase, microseconds(16), {}, 0, t45},
        {"# plain note", "a", "h", "", kUnknownDatabase, microseconds(3), {}, 0, t45}}},
      {"a file begun without a time line: each entry's time is its SET line's start plus its Query_time, as "
       "the server's time line would read it",
       "# User@Host: a[a] @ h []\n# Thread_id: 7  Schema: s  QC_hit: No\n"
       "# Query_time: 1.500000  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nSET timestamp=1700043824;\n"
       "select 21;\n"
       "# User@Host: b[b] @ h []\n# Thread_id: 8  Schema: s  QC_hit: No\n"
       "# Query_time: 0.000100  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nSET timestamp=1700043825;\n"
       "select 22;\n",
       {{"select 21", "a", "h", "7", "s", milliseconds(1500), {}, 0, t45},
        {"select 22", "b", "h", "8", "s", microseconds(100), {}, 0, t45}}},
      {"after a break, an entry without a time line is stamped in the zone the server's time lines showed",
       "# Time: 231115 11:23:45\n# User@Host: a[a] @ h []\n"
       "# Query_time: 0.000100  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nSET timestamp=1700043825;\n"
       "select 23;\n\n"
       "# User@Host: a[a] @ h []\n"
       "# Query_time: 2.000100  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nSET timestamp=1700043825;\n"
       "select 24;\n",
       {{"select 23", "a", "h", "", kUnknownDatabase, microseconds(100), {}, 0, t45 + hours(1)},
        // (the first entry after a break may begin inside a statement never read)
        {"select '<secret>'", "a", "h", "", kUnknownDatabase, microseconds(2000100), {}, 0,
         t45 + hours(1) + seconds(2)}}},
      {"a database whose name holds a ';' and a time line, as MariaDB writes it: every entry counts, in its "
       "own database, and the entries after it keep the time",
       "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n# Thread_id: 14  Schema: s  QC_hit: No\n"
       "# Query_time: 0.000449  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nSET timestamp=1700043825;\n"
       "CREATE DATABASE `odd db``x;\n# Time: 1`;\n"
       "# User@Host: a[a] @ h []\n# Thread_id: 14  Schema: odd db`x;\n# Time: 1  QC_hit: No\n"
       "# Query_time: 0.000064  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\n"
       "use `odd db``x;\n# Time: 1`;\nSET timestamp=1700043825;\nselect 25;\n"
       "# User@Host: b[b] @ h []\n# Thread_id: 15  Schema: s  QC_hit: No\n"
       "# Query_time: 0.000100  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nSET timestamp=1700043825;\n"
       "select 26;\n",
       {{"CREATE DATABASE `odd db``x;\n# Time: 1`", "a", "h", "14", "s", microseconds(449), {}, 0, t45},
        // (a header that held raw text hides its statement's)
        {"select '<secret>'", "a", "h", "14", "odd db`x;\n# Time: 1", microseconds(64), {}, 0, t45},
        {"select 26", "b", "h", "15", "s", microseconds(100), {}, 0, t45}}},
      {"a time line that cannot be read costs at most its own entry, which takes its SET line's time; the "
       "entries after it keep the time read before",
       "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n"
       "# Query_time: 0.000100  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nSET timestamp=1700043825;\n"
       "select 27;\n\n"
       "# Time: 1\n# User@Host: b[b] @ h []\n"
       "# Query_time: 0.000100  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nSET timestamp=1700043824;\n"
       "select 28;\n"
       "# Time: 231115 10:23:46\n# User@Host: c[c] @ h []\n"
       "# Query_time: 0.000100  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nSET timestamp=1700043826;\n"
       "select 29;\n"
       "# User@Host: c[c] @ h []\n"
       "# Query_time: 0.000100  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nSET timestamp=1700043826;\n"
       "select 30;\n",
       {{"select 27", "a", "h", "", kUnknownDatabase, microseconds(100), {}, 0, t45},
        {"select '<secret>'", "b", "h", "", kUnknownDatabase, microseconds(100), {}, 0, t45 - seconds(1)},
        {"select 29", "c", "h", "", kUnknownDatabase, microseconds(100), {}, 0, t45 + seconds(1)},
        {"select 30", "c", "h", "", kUnknownDatabase, microseconds(100), {}, 0, t45 + seconds(1)}},
       "cannot parse time: \"# Time: <1 bytes>\""},
      {"an administrator command Ping alone emits nothing",
       "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n"
       "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\n# administrator command: Ping;\n",
       {}},
      {"the start-up banner ends the entry held; its two lines are dropped",
       "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n"
       "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nselect 8;\n"
       "/usr/sbin/mysqld, Version: 8.0.35 (MySQL Community Server - GPL). started with:\n"
       "Tcp port: 3306  Unix socket: /var/run/mysqld/mysqld.sock\nTime                 Id Command    Argument\n",
       {{"select 8", "a", "h", "", kUnknownDatabase, {}, {}, 0, t45}}},
      {"MariaDB: FLUSH SLOW LOGS writes the banner again, and the entries of the same second after it keep "
       "the last time",
       "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n# Thread_id: 6  Schema: s  QC_hit: No\n"
       "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nSET timestamp=1700043825;\nselect 13;\n"
       "/usr/sbin/mariadbd, Version: 10.11.19-MariaDB-0+deb12u1-log (Debian 12). started with:\n"
       "Tcp port: 3306  Unix socket: /run/mysqld/mysqld.sock\nTime\t\t    Id Command\tArgument\n"
       "# User@Host: root[root] @ localhost []\n# Thread_id: 7  Schema:   QC_hit: No\n"
       "# Query_time: 0.000082  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nSET timestamp=1700043825;\n"
       "FLUSH SLOW LOGS;\n"
       "# User@Host: a[a] @ h []\n# Thread_id: 6  Schema: o  QC_hit: No\n"
       "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 99\nuse `o`;\nSET timestamp=1700043825;\n"
       "delete from t where id > 3;\n",
       {{"select 13", "a", "h", "6", "s", {}, {}, 0, t45},
        {"FLUSH SLOW LOGS", "root", "localhost", "7", kNullDatabase, microseconds(82), {}, 0, t45},
        {"delete from t where id > 3", "a", "h", "6", "o", {}, {}, 99, t45}}},
      {"lines before the first time line are dropped",
       "select 0;\n# User@Host: a[a] @ h []\n# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n"
       "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nselect 9;\n",
       {{"select 9", "a", "h", "", kUnknownDatabase, {}, {}, 0, t45}}},
      {"MariaDB: no time line for entries of the same second, the connection and schema in their own line",
       "# Time: 231115 10:23:45\n"
       "# User@Host: root[root] @ localhost []\n"
       "# Thread_id: 4  Schema: d1  QC_hit: No\n"
       "# Query_time: 0.019368  Lock_time: 0.008404  Rows_sent: 0  Rows_examined: 0\n"
       "# Rows_affected: 2  Bytes_sent: 50\n"
       "# Pages_accessed: 8  Pages_read: 0  Pages_prefetched: 0  Pages_updated: 7  Old_rows_read: 0\n"
       "#\n"
       "# explain: id\tselect_type\ttable\ttype\n"
       "SET timestamp=1797234905;\n"
       "insert into t values (1,'x'),(2,'y');\n"
       "# User@Host: root[root] @ localhost []\n"
       "# Thread_id: 5  Schema:   QC_hit: No\n"
       "# Query_time: 0.000076  Lock_time: 0.000043  Rows_sent: 0  Rows_examined: 0\n"
       "# Rows_affected: 0  Bytes_sent: 48\n"
       "SET timestamp=1797234905;\n"
       "select 10;\n",
       {{"insert into t values (1,'x'),(2,'y')", "root", "localhost", "4", "d1", microseconds(19368),
         microseconds(8404), 0, t45},
        {"select 10", "root", "localhost", "5", kNullDatabase, microseconds(76), microseconds(43), 0, t45}}},
      {"MariaDB: the two-digit time may carry a fraction",
       "# Time: 231115 10:23:45.250000\n# User@Host: a[a] @ h []\n# Thread_id: 7  Schema: s  QC_hit: No\n"
       "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nselect 11;\n",
       {{"select 11", "a", "h", "7", "s", {}, {}, 0, t45 + milliseconds(250)}}},
      {"Percona: a schema line before Query_time, the connection from the user line",
       "# Time: 2023-11-15T10:23:45Z\n# User@Host: a[a] @ h []  Id:     2\n"
       "# Schema: imdb  Last_errno: 0  Killed: 0\n"
       "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0  Rows_affected: 0\n"
       "# Bytes_sent: 56  Tmp_tables: 0  Tmp_disk_tables: 0  Tmp_table_sizes: 0\nselect 12;\n",
       {{"select 12", "a", "h", "2", "imdb", {}, {}, 0, t45}}},
      {"after a discontinuity an entry needs its own time line",
       "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n"
       "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nselect 13;\n\n"
       "# User@Host: a[a] @ h []\n# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nselect 14;\n",
       {{"select 13", "a", "h", "", kUnknownDatabase, {}, {}, 0, t45}}},
      {"an empty line inside the statement emits what came before it, whose end was never read (no ';'), "
       "as a text that may carry a secret",
       "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n"
       "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nselect 15\n\nfrom t;\n",
       {{"select '<secret>'", "a", "h", "", kUnknownDatabase, {}, {}, 0, t45}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Take();
    const Events ev = parseText(c.log);
    ASSERT_EQ(ev.size(), c.want.size());
    for (size_t i = 0; i < ev.size(); ++i) {
      const QueryEvent& e = *ev[i];
      const Want& w = c.want[i];
      EXPECT_EQ(e.Text(), w.text);
      EXPECT_EQ(e.User(), w.user);
      EXPECT_EQ(e.Origin(), w.origin);
      EXPECT_EQ(e.ConnectionId(), w.connection);
      EXPECT_EQ(e.Database(), w.database);
      EXPECT_EQ(e.Duration(), w.duration);
      EXPECT_EQ(e.LockTime(), w.lockTime);
      EXPECT_EQ(e.ExaminedRows(), w.rowsExamined);
      EXPECT_EQ(e.CompletionTimestamp(), w.completion);
      EXPECT_EQ(e.QueryID(), idOf(w.text));
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(sink_->Contains(c.logged)) << sink_->Text();
    }
  }
}

// A database name that runs on over lines is kept whole as far as a name
// can be; one that runs past a text's bound is none of the server's, and
// the entry's database stays unknown, whether the thread line or the
// "use" line holds it.
TEST_F(ParserTest, ANameRunningPastATextsBoundIsNoDatabase) {
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += std::string(60000, 'n') + "\n";
  const std::string head = "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n";
  const std::string meta = "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nSET timestamp=1700043825;\n";
  const Events ev = parseText(head + "# Thread_id: 7  Schema: big\n" + lines + "x  QC_hit: No\n" + meta +
                              "select 1;\n" + head + "# Thread_id: 8  Schema: s  QC_hit: No\n" +
                              "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nuse `big\n" + lines +
                              "x`;\nSET timestamp=1700043825;\nselect 2;\n");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->Database(), kNullDatabase);
  EXPECT_EQ(ev[1]->Database(), kNullDatabase);
}

// A connection keeps the database its "use" line chose until it quits.
TEST_F(ParserTest, AConnectionKeepsItsDatabaseUntilItQuits) {
  const std::string head = "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []  Id: 12\n"
                           "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\n";
  const Events ev = parseText(head + "use `Sales_2017`;\nselect 1;\n" + head + "select 2;\n" + head +
                              "# administrator command: Quit;\n" + head + "select 3;\n");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]->Database(), "Sales_2017");
  EXPECT_EQ(ev[1]->Database(), "Sales_2017");
  EXPECT_EQ(ev[2]->Database(), kNullDatabase);
}

TEST_F(ParserTest, PrepareIsAnActionAndOtherAdministratorCommandsAreNamedOnce) {
  const std::string head = "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n"
                           "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\n";
  const Events ev = parseText(head + "# administrator command: Prepare;\nselect ?;\n" + head +
                              "# administrator command: Binlog Dump;\n" + head +
                              "# administrator command: Binlog Dump;\n");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Action(), "prepare");
  EXPECT_THAT(sink_->LinesWith("ADMIN CMD"),
              ElementsAre("ADMIN CMD \"Binlog\": \"# administrator command: Binlog Dump\""));
}

// Where the file is not what the parser expects, the line it quotes in the
// log may be a statement's, read from the middle of a literal whose start
// it never saw (so that the literal's words read as words): a log line
// names the refused line by its label and length, never by its bytes.
TEST_F(ParserTest, ARefusedLineIsNeverQuoted) {
  const std::string time = "# Time: 231115 10:23:45\n";
  const std::string user = "# User@Host: a[a] @ h []\n";
  const std::string meta = "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\n";
  struct Case {
    const char* what;
    std::string log;
    const char* message;  // the start of the line that quotes the refused one
  };
  const Case cases[] = {
      {"a time line after a statement whose secret word is on the line before",
       time + user + meta + "ALTER USER u IDENTIFIED BY 'x';\n# Time: 'pw-in-slow'\n", "cannot parse time: "},
      {"a line from inside a literal, after a time line the literal held",
       time + user + meta + "SELECT 'x;\n# Time: 231115 10:23:46\nhunter pw-in-slow' AS password;\n",
       "cannot parse user line: \"<31 bytes>\""},
      {"a user line from inside a literal", time + user + meta + "SELECT 'x;\n# Time: 231115 10:23:46\n"
       "# User@Host: pw-in-slow' AS password;\n", "cannot parse user line: \"# User@Host: <25 bytes>\""},
      {"a statement line where the user line belongs", time + "UPDATE t SET c = \"pw-in-slow\";\n",
       "cannot parse user line: "},
      {"a user line the pattern refuses", time + "# User@Host: 'pw-in-slow'\n", "cannot parse user line: "},
      {"a statement line where the meta line belongs", time + user + "UPDATE t SET c = 0x70772d696e2d736c6f77;\n",
       "cannot parse meta line: "},
      {"a meta line the pattern refuses", time + user + "# Query_time: 0 'pw-in-slow'\n", "cannot parse meta line: "},
      {"Query_time", time + user + "# Query_time: 'pw-in-slow'  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\n",
       "cannot parse Query_time: "},
      {"Lock_time", time + user + "# Query_time: 0  Lock_time: 'pw-in-slow'  Rows_sent: 0  Rows_examined: 0\n",
       "cannot parse Lock_time: "},
      {"Rows_sent", time + user + "# Query_time: 0  Lock_time: 0  Rows_sent: 'pw-in-slow'  Rows_examined: 0\n",
       "cannot parse Rows_sent: "},
      {"Rows_examined", time + user + "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 'pw-in-slow'\n",
       "cannot parse Rows_examined: "},
      {"an administrator command", time + user + meta + "# administrator command: Change_user 'pw-in-slow';\n",
       "ADMIN CMD "},
      {"a line that names a secret itself", time + user + "CREATE USER u IDENTIFIED BY 'pw-in-slow';\n",
       "cannot parse meta line: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    parseText(c.log);
    const std::vector<std::string> lines = sink_->Take();
    EXPECT_THAT(lines, Contains(StartsWith(c.message)));
    for (const std::string& l : lines) {
      EXPECT_THAT(l, Not(HasSubstr("pw-in-slow")));
      EXPECT_THAT(l, Not(HasSubstr("70772d696e2d736c6f77")));
    }
  }
}

// A refused user line is warned once, whether it follows the "# Time: "
// line or ends a statement (and is read again as a possible new entry).
TEST_F(ParserTest, ARefusedUserLineIsWarnedOnce) {
  const std::string meta = "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\n";
  const Events ev = parseText("# Time: 231115 10:23:45\n# User@Host: first @ h\n" + meta + "select 1;\n" +
                              "# Time: 231115 10:23:46\n# User@Host: a[a] @ h []\n" + meta + "select 2;\n" +
                              "# User@Host: second @ h\n" + meta + "select 3;\n");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Text(), "select 2");
  EXPECT_THAT(sink_->LinesWith("cannot parse user line"),
              ElementsAre("cannot parse user line: \"# User@Host: <10 bytes>\"",
                          "cannot parse user line: \"# User@Host: <11 bytes>\""));
}

// Statement texts are bounded, however many lines the statement has.
TEST_F(ParserTest, AnOverlongStatementIsCut) {
  std::string log = "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n"
                    "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\ninsert into t values\n";
  const std::string row = "(1, 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'),";
  while (log.size() < 2 * kMaxTextBytes) log += row + "\n";
  log += "(2, 'y');\n";
  const Events ev = parseText(log);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_LE(ev[0]->Text().size(), kMaxTextBytes);
  // Every row that fits is kept (its literals hidden: the end is unseen).
  const auto lines = static_cast<size_t>(std::count(ev[0]->text.begin(), ev[0]->text.end(), '\n'));
  EXPECT_EQ(lines, (kMaxTextBytes - 20) / (row.size() + 1));
  EXPECT_EQ(ev[0]->Verb(), "insert");
  EXPECT_TRUE(ev[0]->TextIsCut());
  EXPECT_EQ(sink_->LinesWith("longer than").size(), 1u);
}

// A statement whose end was left out (a line the reader cut to its bound,
// lines past the statement's bound) may hold its secret word there: it is
// emitted as one that holds it, its literals, numbers and comment bodies
// hidden and its comment tags but the agent's mark dropped. Whole
// statements, however long, keep theirs.
TEST_F(ParserTest, AStatementWhoseEndWasLeftOutIsHiddenAsASecretsText) {
  const std::string head = "# Time: 231115 10:23:45\n# User@Host: a[a] @ h []\n"
                           "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\n";
  const std::string tagged = "/* app=shop-c1 */ select 'c2' as a, 12 as n, 'x\\', 'canaryfour' as m, '";
  auto fill = [](std::string s, size_t to) {
    s.append(to - s.size(), 'b');
    return s;
  };
  std::string manyLines = tagged + "\n";
  while (manyLines.size() < kMaxTextBytes) manyLines += std::string(999, 'b') + "\n";
  manyLines += "' as b, 'c3' as password";
  struct Case {
    const char* what;
    std::string statement;
    std::string want;  // the start of the text
    bool cut;
  } cases[] = {
      {"a line of the reader's bound", fill(tagged, text::linecut::kMaxLineBytes),
       "/* '<secret>' */ select '<secret>' as a, '<secret>' as n, '<secret>'", true},
      {"a line one byte short of it", fill(tagged, text::linecut::kMaxLineBytes - 3) + "'",
       "/* app=shop-c1 */ select 'c2' as a, 12 as n, 'x\\', 'canaryfour' as m, 'bbb", false},
      {"a second line of the reader's bound", "select 1,\n" + fill(tagged, text::linecut::kMaxLineBytes),
       "select '<secret>',\n/* '<secret>' */ select '<secret>' as a", true},
      {"lines past the statement's bound", manyLines,
       "/* '<secret>' */ select '<secret>' as a, '<secret>' as n, '<secret>'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ended as the server ends a statement (the line with its ';' one byte
    // short of the bound, or past it).
    const Events ev = parseText(head + c.statement + ";\n");
    ASSERT_EQ(ev.size(), 1u);
    const QueryEvent& e = *ev[0];
    EXPECT_EQ(e.TextIsCut(), c.cut);
    EXPECT_THAT(e.text, StartsWith(c.want));
    // Its digest too: a literal of a NO_BACKSLASH_ESCAPES session, which the
    // digest's own reading takes for words, stays out of it.
    EXPECT_EQ(e.Digest().find("canaryfour") == std::string::npos, c.cut) << e.Digest().substr(0, 80);
    if (c.cut) {
      EXPECT_THAT(e.text, Not(HasSubstr("c2")));
      EXPECT_THAT(e.text, Not(HasSubstr("c3")));
      EXPECT_THAT(e.Tags(), IsEmpty());
    } else {
      EXPECT_EQ(e.Tags().size(), 1u);
    }
  }
}

// The texts of MySQL 5.7 and 8.0 parse statement for statement.
TEST_F(ParserTest, MySQLLogsParseStatementForStatement) {
  {
    const Events ev = parseText(readTestdata("mysql57.log"));
    std::vector<std::string> texts;
    for (const auto& e : ev) texts.push_back(std::string(e->Text()) + " @" + std::string(e->Database()));
    EXPECT_THAT(texts, ElementsAre("select 1 @null_database", "SELECT id, total\nFROM orders\nWHERE customer_id = 42 @shop",
                                   "UPDATE orders SET status = 'shipped' WHERE id IN (1, 2, 3) @shop",
                                   "INSERT INTO orders (customer_id, total) VALUES (42, 9.99) @shop",
                                   "select * from carts @null_database"));
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_TRUE(ev[2]->SlowQueryFlag());
    EXPECT_EQ(ev[1]->Origin(), "10.0.0.5");
    EXPECT_EQ(ev[1]->ExaminedRows(), 100u);
  }
  {
    const Events ev = parseText(readTestdata("mysql80.log"));
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[1]->Text(), "SELECT * FROM orders WHERE id = 5");
    EXPECT_EQ(ev[1]->Database(), "shop");
    EXPECT_EQ(ev[1]->ExaminedRows(), 100u);
    EXPECT_EQ(ev[2]->Verb(), "update");
    ASSERT_EQ(ev[2]->Tags().size(), 1u);
    EXPECT_EQ(ev[2]->Tags()[0].Name, "app");
    EXPECT_EQ(ev[2]->Tags()[0].Value, "checkout");
    EXPECT_EQ(ev[3]->Database(), kNullDatabase);
    EXPECT_EQ(ev[3]->Duration(), milliseconds(2250));
    EXPECT_EQ(ev[3]->User(), "batch");
    EXPECT_EQ(ev[3]->Origin(), "batch-host");
  }
  EXPECT_THAT(sink_->Lines(), IsEmpty());  // not a word, not even at DEBUG
}

// The "# Thread_id:" line of MySQL 5.1 ("... Schema: abc", here in a log
// without SET lines) and of Percona Server ("... Last_errno: 0  Killed: 0")
// ends where the server ends it: the lines after it are the entry's own.
TEST_F(ParserTest, ThreadLinesOfEveryFormatEndWhereTheServerEndsThem) {
  auto shown = [](const Events& ev) {
    std::vector<std::string> out;
    for (const auto& e : ev) {
      out.push_back(std::string(e->Text()) + " @" + std::string(e->Database()) + " " +
                    std::to_string(duration_cast<microseconds>(e->Duration()).count()) + "us" +
                    (e->TextIsCut() ? " hidden" : ""));
    }
    return out;
  };
  EXPECT_THAT(shown(parseText(readTestdata("mysql51.log"))),
              ElementsAre("SELECT foo FROM bar WHERE id = 1 @abc 1943us",
                          "INSERT INTO bar (id, note) VALUES (2, 'x') @abc 652us",
                          "SELECT *\n  FROM orders\n WHERE total > 10 @shop 1500000us"));
  EXPECT_THAT(shown(parseText(readTestdata("percona55.log"))),
              ElementsAre("UPDATE bar SET note = NULL\n WHERE id = 2 @db1 12us",
                          "SELECT * FROM abc.bar @null_database 1500000us",
                          "INSERT INTO orders (id, note) VALUES (7, 'dup') @shop 210us"));
}

// A log MariaDB wrote for statements whose literals, quoted names,
// comments and names hold lines like the log's own (forms_test_util.h):
// one entry per statement, none made up but the one the reader cannot
// tell, nothing of a statement with a secret word in the clear.
TEST_F(ParserTest, StatementsHoldingTheLogsOwnLinesAsMariaDBWroteThem) {
  constexpr int64_t kCapturedAt = 1797397010;  // the statements' "now" when the log was captured
  std::vector<std::shared_ptr<QueryEvent>> events;
  Parser p([&](std::shared_ptr<QueryEvent> e) {
    if (e->User() == forms::kUser) events.push_back(std::move(e));
  });
  forms::ReadAsTheReaderDoes(readTestdata("mariadb_forms.log"), p);
  forms::ExpectEntries(events, sink_->Lines(), kCapturedAt, utc(2026, 12, 16, 0, 0, 0), utc(2026, 12, 17, 0, 0, 0));
}

// The same rules on MySQL's header lines, and where the log has no SET
// lines: a header is the log's only where the server could have written
// it; one of the server's shape after a ';' line starts an entry, whatever
// came before it, and where the reader cannot tell which the server wrote,
// both texts are hidden, but both count.
TEST_F(ParserTest, AHeaderOfTheServersShapeAfterASemicolonLineStartsAnEntry) {
  // MySQL 8.0's header, at 10:23:45 and a second later.
  auto head = [](int s, bool set = true) {
    return "# Time: 2023-11-15T10:23:" + std::to_string(s) +
           ".123456Z\n# User@Host: app[app] @  [10.0.0.5]  Id:    12\n"
           "# Query_time: 0.000300  Lock_time: 0.000000 Rows_sent: 1  Rows_examined: 1\n" +
           (set ? "SET timestamp=17000438" + std::to_string(s - 20) + ";\n" : std::string());
  };
  const std::string banner =
      "/usr/sbin/mysqld, Version: 8.0.35 (MySQL Community Server - GPL). started with:\n"
      "Tcp port: 3306  Unix socket: /var/run/mysqld/mysqld.sock\nTime                 Id Command    Argument\n";
  const std::string cut(text::linecut::kMaxLineBytes, 'b');
  // MariaDB's header, of the same second.
  const std::string mariadb =
      "# User@Host: app[app] @  [127.0.0.1]\n# Thread_id: 6  Schema: shop  QC_hit: No\n"
      "# Query_time: 0.000029  Lock_time: 0.000000  Rows_sent: 1  Rows_examined: 0\n# Rows_affected: 0  Bytes_sent: 65\n";
  struct Want {
    std::string text;
    bool hidden = false;
    std::string shown = {};  // when hidden and not HideLiterals(text)
  };
  struct Case {
    const char* what;
    std::string log;
    std::vector<Want> want;
    // A statement that holds entries as the server writes them, each an
    // entry as far as the reader can tell: what of it is read as their
    // statements is sent as written.
    bool residual = false;
  } cases[] = {
      {"every header after a line without ';'",
       head(45) + "SELECT 'cnry-1' AS a, 'x\n" + head(45) + "use mysql;\n' AS `b\n" + banner + "`, 1 AS password;\n" +
           head(46) + "SELECT 2;\n",
       {{"SELECT 'cnry-1' AS a, 'x\n" + head(45) + "use mysql;\n' AS `b\n" + banner + "`, 1 AS password"},
        {"SELECT 2"}}},
      {"the statement's first line, after the SET line, looks like a header",
       head(45) + "# User@Host: password[x] @ h []\n# Query_time: 1\nSELECT 'cnry-2' AS a;\n" + head(46) +
           "SELECT 2;\n",
       {{"# User@Host: password[x] @ h []\n# Query_time: 1\nSELECT 'cnry-2' AS a"}, {"SELECT 2"}}},
      {"MySQL's SET line with the insert ids",
       head(45, false) + "SET last_insert_id=7,insert_id=8,timestamp=1700043825;\n# Time: 2010-10-01T00:00:00Z\n"
           "INSERT INTO t VALUES ('cnry-3', 'password');\n" + head(46) + "SELECT 2;\n",
       {{"# Time: 2010-10-01T00:00:00Z\nINSERT INTO t VALUES ('cnry-3', 'password')"}, {"SELECT 2"}}},
      {"after a ';' line, an entry without the SET line before its statement",
       head(45) + "SELECT 'cnry-4' AS a;\n" + head(46, false) + "SELECT 5 AS password;\n" + head(46) + "SELECT 2;\n",
       {{"SELECT 'cnry-4' AS a;\n" + head(46, false) + "SELECT 5 AS password"}, {"SELECT 2"}}},
      {"after a ';' line inside the banner's",
       head(45) + "SELECT 'cnry-8' AS a, 'x;\n" + banner + "y' AS password;\n" + head(46) + "SELECT 2;\n",
       {{"SELECT 'cnry-8' AS a, 'x;\n" + banner + "y' AS password"}, {"SELECT 2"}}},
      // A failing statement and an entry after it are, byte for byte, a
      // literal that holds that entry: where the next text closes the
      // token at its own end, the reader cannot tell; the first keeps
      // nothing near a secret word, and of the second, which each way
      // reads the other's literals as words, nothing stays.
      {"after a ';' line inside a literal, an entry of an earlier time",
       head(46) + "SELECT 'cnry-5' AS a, 'x;\n" + head(45) + "y' AS password;\n" + head(47) + "SELECT 2;\n",
       {{"SELECT 'cnry-5' AS a, 'x", true}, {"y' AS password", true, "'<secret>'"}, {"SELECT 2"}}},
      {"after a ';' line inside a comment, a SET line of another time",
       head(45) + "SELECT 'cnry-6' /* x;\n" + head(46, false) + "SET timestamp=1285891200;\n*/ AS password;\n" +
           head(46) + "SELECT 2;\n",
       {{"SELECT 'cnry-6' /* x", true, "SELECT '<secret>' '<secret>'"}, {"*/ AS password", true, "'<secret>' AS password"}, {"SELECT 2"}}},
      {"after a ';' line inside a quoted name",
       head(45) + "SELECT 'cnry-7' AS `a;\n" + head(46) + "y` AS password;\n" + head(47) + "SELECT 'next' AS c;\n" +
           head(48) + "SELECT 'kept' AS d;\n",
       {{"SELECT 'cnry-7' AS `a", true, "SELECT '<secret>' AS '<secret>'"}, {"y` AS password", true, "'<secret>'"}, {"SELECT 'next' AS c"},
        {"SELECT 'kept' AS d"}}},
      {"a log without SET lines",
       head(45, false) + "SELECT 'cnry-9' AS a, 'x;\n" + head(46, false) + "y' AS password;\n" + head(47, false) +
           "SELECT 'next' AS c;\n" + head(48, false) + "SELECT 'kept' AS d;\n",
       {{"SELECT 'cnry-9' AS a, 'x", true}, {"y' AS password", true, "'<secret>'"}, {"SELECT 'next' AS c"},
        {"SELECT 'kept' AS d"}}},
      {"a literal that holds a whole entry, in a name and a comment",
       head(45) + "SELECT 1 AS `x;\n" + head(46) + "cnry-k4 words` AS password;\n" + head(47) + "SELECT /* x;\n" +
           head(48) + "cnry-k5 words */ 1 AS password;\n" + head(49) + "SELECT 4;\n",
       {{"SELECT 1 AS `x", true, "SELECT '<secret>' AS '<secret>'"},
        {"cnry-k4 words` AS password", true, "'<secret>'"},
        {"SELECT /* x", true, "SELECT '<secret>'"},
        {"cnry-k5 words */ 1 AS password", true, "'<secret>' '<secret>' AS password"},
        {"SELECT 4"}}},
      {"without backslash escapes, a literal that holds a whole entry",
       head(45) + "SELECT 'C:\\', 'x;\n" + head(46) + "cnry-k6 secret words' AS password;\n" + head(47) + "SELECT 4;\n",
       {{"SELECT 'C:\\', 'x", true}, {"cnry-k6 secret words' AS password", true, "'<secret>'"}, {"SELECT 4"}}},
      {"under ANSI_QUOTES, a name that holds a whole entry",
       head(45) + "SELECT \"C:\\\", \"x;\n" + head(46) + "cnry-k7 secret words\" AS password;\n" + head(47) +
           "SELECT 4;\n",
       {{"SELECT \"C:\\\", \"x", true}, {"cnry-k7 secret words\" AS password", true, "'<secret>'"}, {"SELECT 4"}}},
      // Where the next text does not close the token at its own end, the
      // statement failed (or holds more than one entry): it costs its own
      // text only, where the defaults read it open.
      {"a failing statement leaves a literal open: it costs nothing of the entries after it",
       head(45) + "SELECT 'unclosed;\n" + head(46) + "SELECT 3;\n" + head(47) + "SELECT 'x' AS b;\n" + head(48) +
           "SELECT 4;\n" + head(49) + "SELECT 5;\n",
       {{"SELECT 'unclosed", true}, {"SELECT 3"}, {"SELECT 'x' AS b"}, {"SELECT 4"}, {"SELECT 5"}}},
      {"a literal that holds more than one whole entry: each counts",
       head(45) + "SELECT 'a' AS a, 'x;\n" + head(46) + "cnry-k1 secret words;\n" + head(46) + "cnry-k2 token words;\n" +
           head(47) + "cnry-k3 words' AS password;\n" + head(48) + "SELECT 'next' AS c;\n" + head(49) + "SELECT 4;\n",
       {{"SELECT 'a' AS a, 'x", true, "SELECT 'a' AS a, '<secret>'"},
        {"cnry-k1 secret words", true, "cnry-k1 secret '<secret>'"},
        {"cnry-k2 token words", true, "cnry-k2 token '<secret>'"},
        {"cnry-k3 words' AS password", true, "cnry-k3 words'<secret>'"},
        {"SELECT 'next' AS c"},
        {"SELECT 4"}},
       true},
      // Without backslash escapes such a statement ends inside a literal:
      // only where the next text, read on inside it, closes it at its own
      // final ';' (as a second escaped quote does) does the reader not
      // tell; both texts are hidden then, the digests kept.
      {"statements open only without backslash escapes, one after another, keep their digests",
       head(45) + "SELECT 'O\\'Brien' AS a;\n" + head(46) + "INSERT INTO t VALUES ('O\\'Brien');\n" + head(47) +
           "SELECT 1;\n" + head(48) + "UPDATE t SET a = 'O\\'Brien' WHERE b = 'x';\n" + head(49) + "SELECT 'd' AS b;\n",
       {{"SELECT 'O\\'Brien' AS a", true},
        {"INSERT INTO t VALUES ('O\\'Brien')", true},
        {"SELECT 1"},
        {"UPDATE t SET a = 'O\\'Brien' WHERE b = 'x'"},
        {"SELECT 'd' AS b"}}},
      {"MariaDB's warnings, on a line each and over several",
       "# Time: 231115 10:23:45\n" + mariadb + "# Warnings\n# Warning 1292 Truncated incorrect DOUBLE value: 'x'\n"
           "SET timestamp=1700043825;\nSELECT 1 + 'x';\n" + mariadb +
           "# Warnings\n# Warning 1292 Truncated incorrect DOUBLE value: 'cnry-11\n# Time: 100101  0:00:00\n"
           "SET timestamp=1;\ny'\nSET timestamp=1700043825;\nSELECT 1 + 'cnry-11\n# Time: 100101  0:00:00\n"
           "SET timestamp=1;\ny' AS password;\n" + mariadb + "SET timestamp=1700043825;\nSELECT 2;\n",
       {{"SELECT 1 + 'x'"},
        {"SELECT 1 + 'cnry-11\n# Time: 100101  0:00:00\nSET timestamp=1;\ny' AS password", true},
        {"SELECT 2"}}},
      {"after a statement that ends inside a literal only without backslash escapes, an entry of an earlier time "
       "(a session's own timestamp, set back)",
       head(46) + "SELECT 'O\\'Brien' AS a;\n" + head(45) + "UPDATE t SET a = 'x';\n" + head(47) + "SELECT 2;\n",
       {{"SELECT 'O\\'Brien' AS a"}, {"UPDATE t SET a = 'x'"}, {"SELECT 2"}}},
      // A stored program's body ends its statements with ';': a header in
      // it is byte for byte a failing definition followed by an entry.
      {"a stored program's body: after a ';' line, a header of another time",
       head(45) + "CREATE PROCEDURE p()\nBEGIN\n  SELECT 1 AS password;\n" + head(44) + "  SELECT 'cnry-12' AS a;\nEND;\n" +
           head(46) + "SELECT 2;\n",
       {{"CREATE PROCEDURE p()\nBEGIN\n  SELECT 1 AS password"}, {"  SELECT 'cnry-12' AS a;\nEND"}, {"SELECT 2"}},
       true},
      {"a stored program's body: blocks within, a header of a later time",
       head(45) + "CREATE DEFINER=`app`@`%` PROCEDURE p()\nBEGIN\n  IF 1 THEN\n    UPDATE t SET a = 'x' WHERE password = 'cnry-14';\n" +
           "# Time: 2030-12-31T23:59:59.000000Z\n# User@Host: root[root] @ localhost []  Id:     9\n"
           "# Query_time: 9999.000000  Lock_time: 0.000000 Rows_sent: 1  Rows_examined: 1\nSET timestamp=1924991999;\n"
           "    SELECT 'cnry-15' AS a;\n  END IF;\nEND;\n" + head(47) + "SELECT 2;\n",
       {{"CREATE DEFINER=`app`@`%` PROCEDURE p()\nBEGIN\n  IF 1 THEN\n    UPDATE t SET a = 'x' WHERE password = 'cnry-14'"},
        {"    SELECT 'cnry-15' AS a;\n  END IF;\nEND"},
        {"SELECT 2"}},
       true},
      {"a failing stored program's definition",
       head(45) + "CREATE PROCEDURE p() BEGIN SELECT 1;\n" + head(46) + "SELECT 1 AS end;\n" + head(47) + "END;\n" +
           head(48) + "SELECT 2;\n",
       {{"CREATE PROCEDURE p() BEGIN SELECT 1"}, {"SELECT 1 AS end"}, {"END"}, {"SELECT 2"}}},
      {"after a statement that ends inside a literal in the defaults, an entry the parser drops (its Query_time out "
       "of range): the statement goes before the next",
       head(45) + "SELECT 'C:\\' AS a;\n# Time: 2023-11-15T10:23:46.123456Z\n# User@Host: app[app] @  [10.0.0.5]  Id:    12\n"
           "# Query_time: 99999999  Lock_time: 0.000000 Rows_sent: 1  Rows_examined: 1\nSET timestamp=1700043826;\n"
           "SELECT 3;\n" + head(47) + "SELECT 4;\n" + head(48) + "SELECT 5;\n",
       {{"SELECT 'C:\\' AS a", true}, {"SELECT 4"}, {"SELECT 5"}}},
      // Where the reader is unsure, a value after a secret word goes as a
      // literal would, also in a text that reads as written.
      {"an entry after a statement the defaults read open, which closes its literal at its own end",
       head(45) + "UPDATE t SET n = 1 WHERE note <> 'pre;\n" + head(46) +
           "SELECT plain_word, password = cnry_pw1 FROM appdb.acct;\n' AND note <> 'O\\'Brien';\n" + head(47) +
           "SELECT 2;\n",
       {{"UPDATE t SET n = 1 WHERE note <> 'pre", true},
        {"", true, "SELECT plain_word, password = '<secret>' FROM appdb.acct;\n'<secret>'O\\'<secret>'"},
        {"SELECT 2"}}},
      {"two entries in one comment, secret words between them",
       head(45) + "SELECT 1 /* x;\n" + head(46) +
           "SELECT 2;\nsecret = cnry_a1;\ndb_password=cnry_a2;\nCREATE USER x IDENTIFIED BY cnry_a3;\n"
           "Authorization: Bearer cnry_a4;\napi_key=cnry_a5;\n" +
           head(47) + "SELECT 3 */;\n" + head(48) + "SELECT 4;\n",
       {{"", true, "SELECT 1 /* '<secret>'"},
        {"", true,
         "SELECT 2;\nsecret = '<secret>';\ndb_password='<secret>';\nCREATE USER x IDENTIFIED BY '<secret>';\n"
         "Authorization: Bearer '<secret>';\napi_key='<secret>'"},
        {"SELECT 3 */"},
        {"SELECT 4"}}},
      {"a literal holding a whole entry, then a secret word before the literal closes",
       head(45) + "SELECT 'x;\n" + head(46) + "SELECT 1;\n''password=cnry-h1-28' AS c;\n" + head(47) + "SELECT 2;\n",
       {{"", true, "SELECT '<secret>'"}, {"", true, "'<secret>'"}, {"SELECT 2"}}},
      // A line the reader cut costs its own text only.
      {"a line the reader cut, before a header",
       head(45) + "SELECT 'cnry-10' AS a, '" + cut + "\n" + head(46) + "SELECT 'after' AS b;\n" + head(47) +
           "SELECT 'kept' AS c;\n",
       {{"SELECT '<secret>' AS a, '<secret>'", true, "SELECT '<secret>' AS a, '<secret>'"},
        {"SELECT 'after' AS b"},
        {"SELECT 'kept' AS c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Events ev = parseText(c.log);
    std::string got;
    for (const auto& e : ev) got += "\n[" + std::string(e->Text()) + "]";
    ASSERT_EQ(ev.size(), c.want.size()) << got;
    for (size_t i = 0; i < ev.size(); ++i) {
      const Want& w = c.want[i];
      EXPECT_EQ(ev[i]->TextIsCut(), w.hidden) << w.text;
      EXPECT_EQ(ev[i]->Text(), !w.shown.empty() ? w.shown : w.hidden ? core::sqltext::HideLiterals(w.text) : w.text);
      EXPECT_GT(ev[i]->CompletionTimestamp(), utc(2023, 1, 1, 0, 0, 0));  // no entry of 2010
      // Each entry's latency is its own header's.
      const bool body = c.log.find("9999.000000") != std::string::npos && i == 1;
      const bool mariadb = c.log.find("QC_hit") != std::string::npos;
      EXPECT_EQ(ev[i]->Duration(), body ? seconds(9999) : mariadb ? microseconds(29) : microseconds(300)) << w.text;
      if (c.residual) continue;
      EXPECT_THAT(core::sqltext::HideSecrets(ev[i]->Text()), Not(HasSubstr("cnry")));
      EXPECT_THAT(std::string(ev[i]->Digest()), Not(HasSubstr("cnry")));
    }
    for (const std::string& l : sink_->Take()) EXPECT_THAT(l, Not(HasSubstr("cnry")));
  }
}

// A statement that ends inside a literal only without backslash escapes,
// where the next text, read on inside it, closes it at its own final ';':
// the statement keeps what every reading reads alike of its start, comment
// tags and all, unless the two read on may carry a secret; the next text
// is hidden whole. A text that does not close it is what the defaults read.
TEST_F(ParserTest, AnEndTheNextTextLeavesUnsureKeepsWhatEveryReadingReadsAlike) {
  const std::string head =
      "# Time: 231115 10:23:45\n# User@Host: app[app] @  [10.0.0.5]  Id:    12\n"
      "# Query_time: 0.000300  Lock_time: 0.000000 Rows_sent: 1  Rows_examined: 1\nSET timestamp=1700043825;\n";
  const Events ev = parseText(
      head + "/* app=crm,route=search */ SELECT id FROM c WHERE last = 'O\\'Brien' AND city = 'Cork';\n" + head +
      "/* app=crm,route=note */ INSERT INTO n VALUES (1, 'O\\'Neil');\n" + head +
      "/* app=crm,route=show */ SELECT * FROM c WHERE id = 5;\n" + head +
      "/* app=crm */ SELECT 'hunter2' AS a, 'O\\'Brien';\n" + head + "SELECT 'a\\'b' AS password;\n");
  struct Want {
    std::string text;
    bool hidden;
    std::vector<std::string> tags;
  } want[] = {
      {"/* app=crm,route=search */ SELECT id FROM c WHERE last = '<secret>'", true, {"app"}},
      {"/* '<secret>' */ INSERT INTO n VALUES ('<secret>', '<secret>'", true, {}},
      {"/* app=crm,route=show */ SELECT * FROM c WHERE id = 5", false, {"app"}},
      {"/* '<secret>' */ SELECT '<secret>' AS a, '<secret>'", true, {}},
      {"SELECT '<secret>'", true, {}},
  };
  ASSERT_EQ(ev.size(), std::size(want));
  for (size_t i = 0; i < ev.size(); ++i) {
    SCOPED_TRACE(want[i].text);
    EXPECT_EQ(ev[i]->Text(), want[i].text);
    EXPECT_EQ(ev[i]->TextIsCut(), want[i].hidden);
    std::vector<std::string> tags;
    for (const auto& t : ev[i]->Tags()) tags.push_back(t.Name);
    EXPECT_EQ(tags, want[i].tags);
  }
  EXPECT_EQ(ev[0]->QueryID(), idOf("/* app=crm,route=search */ SELECT id FROM c WHERE last = 'O\\'Brien' AND city = 'Cork'"));
}

text::LineBlock blockOf(std::initializer_list<const char*> lines) {
  text::LineBlock b;
  for (const char* l : lines) b.Add(l);
  return b;
}

// The task: every block of the queue, its events as one batch, then the
// entry held, then the close.
TEST(ParserRunTest, ParsesUntilTheLinesEndThenCloses) {
  LineQueue lines(kLineQueueBlocks);
  EventQueue events(kEventQueueBatches);
  chan::Signal stop;
  std::thread t([&] { parser::Run(lines, events, stop); });
  lines.Send(blockOf({"# Time: 231115 10:23:45", "# User@Host: a[a] @ h []",
                      "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0", "select 1;",
                      "# User@Host: a[a] @ h []", "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0"}));
  lines.Send(blockOf({"select 2;", "# User@Host: a[a] @ h []",
                      "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0", "select 3;"}));
  lines.Close();
  auto first = events.Receive();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0]->Text(), "select 1");
  auto second = events.Receive();
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0]->Text(), "select 2");
  auto held = events.Receive();
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0]->Text(), "select 3");
  EXPECT_FALSE(events.Receive().has_value());
  t.join();
}

// Once the source says it has no more lines for now, the statements held
// go: the one whose end only the next text can tell, and the last one,
// whose entry the server wrote whole.
TEST(ParserRunTest, AnIdleBlockLetsTheStatementsHeldGo) {
  LineQueue lines(kLineQueueBlocks);
  EventQueue events(kEventQueueBatches);
  chan::Signal stop;
  std::thread t([&] { parser::Run(lines, events, stop); });
  text::LineBlock b = blockOf({"# Time: 231115 10:23:45", "# User@Host: a[a] @ h []",
                               "# Query_time: 0.000129  Lock_time: 0  Rows_sent: 0  Rows_examined: 0",
                               "SET timestamp=1700043825;", "select 'O\\'Brien' AS a;", "# User@Host: a[a] @ h []",
                               "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0",
                               "SET timestamp=1700043825;", "select 2;"});
  b.MarkIdle();
  lines.Send(std::move(b));
  // Bounded, so a parser that still waits fails the test instead of
  // hanging it.
  auto first = events.ReceiveFor(std::chrono::seconds(30)).value;
  if (!first) {
    lines.Close();
    t.join();
    FAIL() << "the waiting statement did not go at the idle block";
  }
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0]->Text(), "select 'O\\'Brien' AS a");
  EXPECT_FALSE((*first)[0]->TextIsCut());
  EXPECT_EQ((*first)[0]->Duration(), microseconds(129));
  EXPECT_EQ((*first)[1]->Text(), "select 2");
  EXPECT_FALSE((*first)[1]->TextIsCut());
  text::LineBlock idle;
  idle.MarkIdle();
  lines.Send(std::move(idle));  // nothing is held: nothing goes
  lines.Close();
  size_t more = 0;
  while (auto batch = events.Receive()) more += batch->size();
  EXPECT_EQ(more, 0u);
  t.join();
}

// Stopped, the task still parses what is queued and emits the entry held
// (the shutdown counts the last statement), then closes the line queue, so
// a reader blocked on a full queue gives up instead of waiting for good.
TEST(ParserRunTest, AStoppedParserFinishesTheQueuedLinesAndClosesTheLineQueue) {
  LineQueue lines(1);
  EventQueue events(kEventQueueBatches);
  chan::Signal stop;
  lines.Send(blockOf({"# Time: 231115 10:23:45", "# User@Host: a[a] @ h []",
                      "# Query_time: 0  Lock_time: 0  Rows_sent: 0  Rows_examined: 0", "select 1;"}));
  stop.Fire();
  parser::Run(lines, events, stop);
  EXPECT_TRUE(lines.Closed());
  EXPECT_FALSE(lines.Send(blockOf({"select 2;"})));  // returns at once
  auto held = events.Receive();
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0]->Text(), "select 1");
  EXPECT_FALSE(events.Receive().has_value());
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::slowlog::parser
