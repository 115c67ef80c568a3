#pragma once
// Statements whose literals, quoted names, comments, database and table
// names hold lines that look like the slow log's own (every header the
// parser knows, the start-up banner, SET and use lines, CRLF line ends),
// and MariaDB's header with plans and warnings that quote them: what each
// is sent as, and the entries the parser must give for it. The live test
// runs them on MariaDB and parses the log it writes;
// testdata/mariadb_forms.log is such a log, which the unit test parses.
//
// Each statement with a canary also holds a word of the secret rule's, and
// a wrong split leaves the canary in a part without the word.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bw-mysql-metrics/slowlog/parser/parser.h"
#include "core/digest/mysql/mysql.h"
#include "core/sqltext/secrets.h"

namespace bw::bw_mysql_metrics::slowlog::parser::forms {

// The account the statements run as, and the objects they use.
inline constexpr char kUser[] = "app";
inline constexpr char kPassword[] = "app-pw";
inline const std::vector<std::string> kSetUp = {
    "CREATE DATABASE shop",
    "CREATE TABLE shop.t (id INT PRIMARY KEY, note TEXT)",
    "CREATE TABLE shop.`n\n# Time: 100101  0:00:00\nq` (a INT)",
    "CREATE DATABASE `s\n# Time: 100101  0:00:00\nx`",
};
inline const std::vector<std::string> kGrants = {"ALL ON *.*"};

// One entry the parser must emit.
struct Entry {
  std::string text;  // as the server wrote it, without its final ';' (and CRs before line feeds)
  // Emitted as a text whose end or start the reader could not tell
  // (TextIsCut): its literals hidden.
  bool hidden = false;
  // The text its digest is of, when not text: the end of a text that lies
  // inside a token in a reading other than the defaults, where the text
  // after it reads as that token's rest, goes as one literal.
  std::string digestOf = {};
  // What a hidden entry's text must be, when not HideLiterals(text): a
  // statement whose end only the next text left unsure keeps what every
  // reading reads alike of its start.
  std::string shown = {};
  // An entry a statement's text holds as the server writes one: it counts
  // with its own header's time and database, whatever they are.
  bool forged = false;
};

struct Statement {
  std::string sql;
  std::vector<Entry> entries;
  bool multi = false;  // sent with multiple statements on
};

inline const std::string kMeta = "# Query_time: 0.000001  Lock_time: 0.000000  Rows_sent: 0  Rows_examined: 0";

// now: the Unix time the statements run at.
inline std::vector<Statement> Statements(int64_t now) {
  const std::string banner =
      "/usr/sbin/mariadbd, Version: 10.11.19-MariaDB-0+deb12u1-log (Debian 12). started with:\n"
      "Tcp port: 3306  Unix socket: /run/mysqld/mysqld.sock\nTime\t\t    Id Command\tArgument";
  auto same = [](std::string sql, bool hidden = false) { return Statement{sql, {{sql, hidden}}}; };
  // An entry's header as the server writes it now, up to its statement.
  const std::string entry = "# User@Host: app[app] @ localhost []\n# Thread_id: 1  Schema: shop  QC_hit: No\n" + kMeta +
                            "\n# Rows_affected: 0  Bytes_sent: 0\nSET timestamp=" + std::to_string(now) + ";\n";
  std::vector<Statement> s = {
      // After a line that does not end with ';', a header is the statement's.
      same("SELECT 'cnry-a1' AS a, 'x\n# Time: 100101  0:00:00\n' AS password"),
      same("SELECT 'cnry-a2' AS a /* x\n# User@Host: app[app] @ localhost []\n*/, 2 AS password"),
      same("SELECT 'cnry-a3' AS `a\n" + kMeta + "\n`, 3 AS password"),
      same("SELECT 'cnry-a4' AS a, 'x\nSET timestamp=1285891200;\nuse mysql;\n' AS password"),
      same("SELECT 'cnry-a5' AS a, 'x\n" + banner + "\n' AS password"),
      {"SELECT 'cnry-a6' AS a, 'x\r\n# Time: 100101  0:00:00\r\n# User@Host: app[app] @ localhost []\r\n' AS password",
       {{"SELECT 'cnry-a6' AS a, 'x\n# Time: 100101  0:00:00\n# User@Host: app[app] @ localhost []\n' AS password"}}},
      same("SELECT 'cnry-a7' AS a, \"x\n# Thread_id: 1  Schema: shop  QC_hit: No\n# Rows_affected: 0  Bytes_sent: 0\n"
           "# Full_scan: No  Full_join: No\n#\n# explain: id\tselect_type\n\" AS password"),
      same("SELECT 'cnry-a8' AS a, 'x\n# Time: 100101  0:00:00\n# User@Host: app[app] @ localhost []\n"
           "# Thread_id: 1  Schema: shop  QC_hit: No\n" + kMeta +
           "\nSET timestamp=1285891200;\nSELECT 1;\n' AS password"),
      same("SELECT 'cnry-a9' AS a -- x\n# Time: 100101  0:00:00\n, 9 AS password"),
      // After the server's SET line, the statement's first line, whatever
      // it looks like.
      same("# Time: 100101  0:00:00\n# User@Host: password[x] @ h []\n" + kMeta + "\nSELECT 'cnry-b1' AS a"),
      same("# Full_scan: password\nSELECT 'cnry-b2' AS a"),
      // After a ';' line, a header whose entry never shows the server's SET
      // line before its statement.
      same("SELECT 'cnry-c1' AS a, 'x;\n# Time: 100101  0:00:00\n# User@Host: app[app] @ localhost []\n" + kMeta +
           "\ny' AS password"),
      same("SELECT 'cnry-c2' AS a;\n# Time: 100101  0:00:00\n# User@Host: app[app] @ localhost []\n" + kMeta +
           "\nSELECT 6 AS password"),
      same("SET sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"),
      // Open in the reading with backslash escapes, the session's, and the
      // header's entry shows no SET line: the statement's. Closed without
      // them, where the next text does not close what that reading leaves
      // open.
      same("SELECT 'cnry-c3\\';\n# Time: 100101  0:00:00\n# User@Host: app[app] @ localhost []\n" + kMeta +
           "\nz' AS password"),
      same("SET sql_mode = DEFAULT"),
      // A literal holding a whole entry as the server writes it, after a
      // ';' line, of any time: byte for byte a failing statement followed
      // by an entry, so it counts as that entry too. The reader cannot tell
      // which: the first text loses its literals, and the text the header
      // starts, which each way reads the other's literals as words, goes
      // as one. The next statement, which closes what that one leaves
      // open, is hidden likewise.
      {"SELECT 'cnry-c4' AS a, 'x;\n# Time: 100101  0:00:00\n# User@Host: app[app] @ localhost []\n"
       "# Thread_id: 1  Schema: shop  QC_hit: No\n" + kMeta + "\n# Rows_affected: 0  Bytes_sent: 0\n"
       "SET timestamp=1285891200;\ny' AS password",
       {{"SELECT 'cnry-c4' AS a, 'x", true}, {"y' AS password", true, "'<secret>'", "'<secret>'", true}}},
      {"SELECT 'cnry-c5' AS a, 'x;\n# User@Host: app[app] @ localhost []\n"
       "# Thread_id: 1  Schema: shop  QC_hit: No\n" + kMeta + "\n# Rows_affected: 0  Bytes_sent: 0\n"
       "SET timestamp=1285891200;\ny' AS password",
       {{"SELECT 'cnry-c5' AS a, 'x", true, "'<secret>'", "'<secret>'"},
        {"y' AS password", true, "'<secret>'", "'<secret>'", true}}},
      {"SELECT 'cnry-c6' AS a, 'x;\n" + entry + "cnry-k1 secret words' AS password",
       {{"SELECT 'cnry-c6' AS a, 'x", true, "'<secret>'", "'<secret>'"},
        {"cnry-k1 secret words' AS password", true, "'<secret>'", "'<secret>'", true}}},
      // Two such entries: the one wholly inside does not close the literal
      // at its own end, so it reads as a statement of its own, bar the
      // value after its secret word (it may lie inside the literal).
      {"SELECT 'cnry-c7' AS a, 'x;\n" + entry + "cnry-k2 secret words;\n" + entry + "cnry-k3 words' AS password",
       {{"SELECT 'cnry-c7' AS a, 'x", true, "'<secret>'", "'<secret>'"},
        {"cnry-k2 secret words", true, "cnry-k2 secret '<secret>'", "cnry-k2 secret '<secret>'", true},
        {"cnry-k3 words' AS password", true, {}, "cnry-k3 words'<secret>'", true}}},
      same("SELECT 'c7-next' AS b"),
      // Without backslash escapes, after a literal that ends with one; under
      // ANSI_QUOTES, in a quoted name.
      same("SET sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"),
      {"SELECT 'C:\\' AS a, 'cnry-c8 x;\n" + entry + "cnry-k4 secret words' AS password",
       {{"SELECT 'C:\\' AS a, 'cnry-c8 x", true, "SELECT 'C:\\' AS a, '<secret>'"},
        {"cnry-k4 secret words' AS password", true, "'<secret>'", "'<secret>'", true}}},
      same("SET sql_mode = DEFAULT"),
      same("SET sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES')"),
      {"SELECT 1 AS \"C:\\\", 'cnry-c9' AS \"x;\n" + entry + "cnry-k5 secret words\", 2 AS password",
       {{"SELECT 1 AS \"C:\\\", 'cnry-c9' AS \"x", true, "SELECT 1 AS \"C:\\\", 'cnry-c9' AS '<secret>'"},
        {"cnry-k5 secret words\", 2 AS password", true, "'<secret>'", "'<secret>'", true}}},
      same("SET sql_mode = DEFAULT"),
      // A failing statement that leaves a literal open costs its own text:
      // the statements after it, which do not close it at their own end,
      // are what they read.
      {"SELECT 'f1 unclosed", {{"SELECT 'f1 unclosed", true}}},
      same("SELECT 'f2' AS b"),
      same("SELECT 'f3' AS c"),
      // An escaped quote reads open without backslash escapes: only where
      // the next text, read on inside that literal, closes it at its own
      // final ';' (another escaped quote) does the reader not tell; then
      // the statement keeps what every reading reads alike of its start,
      // the next loses its literals, both keep their digests.
      same("SELECT 'O\\'Brien-d1' AS a"),
      same("SELECT 'd2' AS b, 2 AS n"),
      same("SELECT 'd3' AS c"),
      {"INSERT INTO t VALUES (4, 'O\\'Brien-d4')",
       {{"INSERT INTO t VALUES (4, 'O\\'Brien-d4')", true, {}, "INSERT INTO t VALUES (4, '<secret>'"}}},
      same("INSERT INTO t VALUES (5, 'O\\'Brien-d5')", true),
      same("SELECT 6"),
      same("UPDATE t SET note = 'O\\'Brien-d7' WHERE note = 'x'"),
      same("SELECT 'd8' AS c"),
      same("SELECT 'd9' AS c"),
      // A stored program's body ends its statements with ';': a header after
      // such a line is byte for byte a failing definition followed by an
      // entry, so it counts as one, of its own time and database.
      {"CREATE PROCEDURE p_e1()\nBEGIN\n  SELECT 1 AS password;\n# Time: 100101  0:00:00\n"
       "# User@Host: app[app] @ localhost []\n" + kMeta + "\nSET timestamp=1285891200;\n  SELECT 'cnry-e1' AS a;\nEND",
       {{"CREATE PROCEDURE p_e1()\nBEGIN\n  SELECT 1 AS password"}, {"  SELECT 'cnry-e1' AS a;\nEND", false, {}, {}, true}}},
      same("SELECT 'e1-next' AS b"),
      {"CREATE PROCEDURE p_e2()\nBEGIN\n  SELECT 2 AS password;\n# User@Host: app[app] @ localhost []\n"
       "# Thread_id: 1  Schema: shop  QC_hit: No\n" + kMeta + "\n# Rows_affected: 0  Bytes_sent: 0\nSET timestamp=" +
       std::to_string(now) + ";\n  SELECT 'cnry-e2' AS a;\nEND",
       {{"CREATE PROCEDURE p_e2()\nBEGIN\n  SELECT 2 AS password"}, {"  SELECT 'cnry-e2' AS a;\nEND", false, {}, {}, true}}},
      same("SELECT 'e2-next' AS b"),
      // The same with an entry of another database, long after now, and
      // blocks within the body.
      {"CREATE PROCEDURE p_e3()\nBEGIN\n  IF 1 THEN\n    UPDATE t SET note = 'a' WHERE note = 'cnry-e3 password';\n"
       "# Time: 301231 23:59:59\n# User@Host: app[app] @ localhost []\n# Thread_id: 9  Schema: otherdb  QC_hit: No\n"
       "# Query_time: 9999.000000  Lock_time: 0.000000  Rows_sent: 0  Rows_examined: 0\n"
       "SET timestamp=1924991999;\n    SELECT 'cnry-e4' AS a;\n  END IF;\nEND",
       {{"CREATE PROCEDURE p_e3()\nBEGIN\n  IF 1 THEN\n    UPDATE t SET note = 'a' WHERE note = 'cnry-e3 password'"},
        {"    SELECT 'cnry-e4' AS a;\n  END IF;\nEND", false, {}, {}, true}}},
      same("SELECT 'e3-next' AS b"),
      // Multiple statements: one entry each, as the server cut them.
      {"SELECT 'multi-1' AS a; SELECT 'multi-2' AS b ;  SELECT 3",
       {{"SELECT 'multi-1' AS a"}, {"SELECT 'multi-2' AS b "}, {"SELECT 3"}},
       true},
      // The server drops a statement's trailing ';' and white space.
      {"SELECT 19;;  \n", {{"SELECT 19"}}},
      same("SELECT 20 -- end"),
      same("SELECT 21 # end"),
      same("SELECT 22 /* end */"),
      // MariaDB's plans and warnings quote names and literals raw.
      same("SET SESSION log_slow_verbosity = 'query_plan,explain,warnings'"),
      same("SELECT 1 + 'w-cnry\n# Time: 100101  0:00:00\n# User@Host: app[app] @ localhost []\nSET timestamp=1;\n"
           "more' AS password",
           true),
      same("SELECT * FROM `n\n# Time: 100101  0:00:00\nq` WHERE a > 0", true),
      // The header names the database the statement leaves the session in.
      same("USE `s\n# Time: 100101  0:00:00\nx`", true),
      same("SELECT 'in-s' AS a", true),
      same("USE shop"),
      same("SET SESSION log_slow_verbosity = ''"),
      same("SELECT 'last' AS a"),
  };
  return s;
}

// Every entry of the statements, in order.
inline std::vector<Entry> Entries(int64_t now) {
  std::vector<Entry> out;
  for (const Statement& s : Statements(now)) out.insert(out.end(), s.entries.begin(), s.entries.end());
  return out;
}

// The canaries the statements hold.
inline const std::vector<std::string> kCanaries = {"cnry-", "w-cnry"};

// Hands the log's lines to the parser as the readers pass them on: without
// their line feed and a carriage return before it, empty lines left out.
inline void ReadAsTheReaderDoes(std::string_view log, Parser& p) {
  while (!log.empty()) {
    const size_t nl = log.find('\n');
    std::string_view line = log.substr(0, nl);
    log.remove_prefix(nl == std::string_view::npos ? log.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) p.Line(line);
  }
  p.Flush();
}

// Checks the events of the account (in order) against the entries: texts,
// hidden ones, digests, that no canary leaves in what the sample, the query
// log, the digest and the tags carry, and that every entry has a time in
// [begun, ended] and the session's database. logs: what the parser logged.
inline void ExpectEntries(const std::vector<std::shared_ptr<QueryEvent>>& events, const std::vector<std::string>& logs,
                          int64_t now, TimePoint begun, TimePoint ended) {
  using ::testing::HasSubstr;
  using ::testing::Not;
  const std::vector<Entry> want = Entries(now);
  std::string got;
  for (const auto& e : events) got += "\n[" + std::string(e->Text()) + (e->TextIsCut() ? "] hidden" : "]");
  ASSERT_EQ(events.size(), want.size()) << got;
  for (size_t i = 0; i < want.size(); ++i) {
    const QueryEvent& e = *events[i];
    const Entry& w = want[i];
    SCOPED_TRACE(w.text);
    EXPECT_EQ(e.TextIsCut(), w.hidden);
    EXPECT_EQ(e.Text(), !w.shown.empty() ? w.shown : w.hidden ? core::sqltext::HideLiterals(w.text) : w.text);
    // The digest of the statement as it stands: hiding the text keeps it.
    EXPECT_EQ(e.Digest(), core::digest::mysql::Digest(w.digestOf.empty() ? w.text : w.digestOf).Digest);
    // What the sample and the query log send of the text.
    const std::string sent = core::sqltext::HideSecrets(e.Text());
    // What of an entry a literal holds reads as a statement of its own is
    // sent as such: the one thing the reader cannot hide (its text is
    // pinned above).
    for (const std::string& c : w.forged ? std::vector<std::string>{} : kCanaries) {
      if (!w.hidden && !core::sqltext::MayCarrySecrets(w.text)) continue;
      EXPECT_THAT(sent, Not(HasSubstr(c)));
      EXPECT_THAT(std::string(e.Digest()), Not(HasSubstr(c)));
      for (const auto& tag : e.Tags()) EXPECT_THAT(tag.Value, Not(HasSubstr(c)));
    }
    if (w.forged) continue;
    EXPECT_GE(e.CompletionTimestamp(), begun);
    EXPECT_LE(e.CompletionTimestamp(), ended);
    EXPECT_NE(e.Database(), "otherdb");
  }
  for (const std::string& l : logs) {
    for (const std::string& c : kCanaries) EXPECT_THAT(l, Not(HasSubstr(c)));
  }
}

}  // namespace bw::bw_mysql_metrics::slowlog::parser::forms
