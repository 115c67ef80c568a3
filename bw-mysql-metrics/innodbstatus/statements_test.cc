// InnoDB writes statements raw into its status text, line breaks and all:
// lines of a statement that look like InnoDB's own (headers, transaction
// and lock-wait lines, "***" lines, thread lines, the foreign-key message)
// must not be read as InnoDB's. Each shape is put into every kind of
// statement of captured texts, and the parse must read what it read of the
// text as captured.

#include <gtest/gtest.h>

#include "bw-mysql-metrics/innodbstatus/innodb_status.h"
#include "bw-mysql-metrics/innodbstatus/keys.h"
#include "bw-mysql-metrics/innodbstatus/sections_internal.h"
#include "bw-mysql-metrics/innodbstatus/testdata_test_util.h"
#include "core/digest/mysql/mysql.h"
#include "core/ident/ident.h"

namespace bw::bw_mysql_metrics::innodbstatus {
namespace {

// The statement as the parsers see it: its lines trimmed, empty ones
// dropped, joined with sep (and sep after the last, as the deadlock parser
// gathers them, when trailing).
std::string joined(std::string_view statement, std::string_view sep, bool trailing) {
  std::string out;
  for (std::string_view l : statusLines(statement)) {
    if (!out.empty() && !trailing) out += sep;
    out += l;
    if (trailing) out += sep;
  }
  return out;
}

uint64_t idOf(std::string_view statement) {
  return core::ident::IDFromBytes(core::digest::mysql::Digest(joined(statement, " ", true)).Digest);
}

// Where the statement stands: a deadlock's, the victim's or the other's.
enum class Where { kForeignKey, kVictim, kOther, kTransactionList };

struct Statement {
  std::string fixture;
  std::string text;  // as it stands in the fixture
  Where where;
};

const Statement kStatements[] = {
    {"mariadb-10.11-fk-lock-wait.txt", "INSERT INTO child VALUES (3, 42)", Where::kForeignKey},
    {"mariadb-10.11-fk-lock-wait.txt", "UPDATE accounts SET balance = balance + 20 WHERE id = 1", Where::kVictim},
    {"mariadb-10.11-fk-lock-wait.txt", "UPDATE accounts SET balance = balance + 10 WHERE id = 2", Where::kOther},
    {"mariadb-10.11-fk-lock-wait.txt", "UPDATE accounts SET balance = 2 WHERE id = 1", Where::kTransactionList},
    {"mysql-5.7.txt", "INSERT INTO order_items (order_id, sku, qty)\nVALUES (9001, 'A-17', 2)", Where::kForeignKey},
    {"mysql-5.7.txt", "UPDATE accounts SET balance = balance + 20 WHERE id = 1", Where::kVictim},
    {"mysql-5.7.txt", "UPDATE accounts SET balance = balance - 10 WHERE id = 2", Where::kOther},
    {"mysql-5.7.txt", "UPDATE accounts SET balance = 0 WHERE id = 3", Where::kTransactionList},
    {"mysql-8.0.txt", "SELECT * FROM accounts\nWHERE id = 2 FOR UPDATE", Where::kOther},
    {"mysql-8.0.txt", "DELETE FROM accounts WHERE id = 1", Where::kVictim},
};

// Lines a statement holds in a literal, "c password" after them.
struct Shape {
  std::string name;
  std::string lines;
};

const Shape kShapes[] = {
    {"the headers of the sections with statements",
     "------------------------\nLATEST FOREIGN KEY ERROR\n------------------------\n"
     "------------------------\nLATEST DETECTED DEADLOCK\n------------------------\n"
     "------------\nTRANSACTIONS\n------------\nTrx id counter 5"},
    {"the headers of the later sections",
     "--------\nFILE I/O\n--------\nPending flushes (fsync): 77\n---\nLOG\n---\nLog sequence number 77\n"
     "----------------------\nBUFFER POOL AND MEMORY\n----------------------\n"
     "--------------\nROW OPERATIONS\n--------------\n77 read views open inside InnoDB\n"
     "----------------------------\nEND OF INNODB MONITOR OUTPUT\n============================"},
    {"a header's dash line glued to a line", "x------------\nTRANSACTIONS\n------------"},
    {"the frame", "=====================================\n2024-03-05 0x7f INNODB MONITOR OUTPUT\n"
                  "=====================================\nPer second averages calculated from the last 1 seconds"},
    {"transaction and lock-wait lines",
     "---TRANSACTION 1, x c password\n---TRANSACTION 2, ACTIVE 999 sec\n---TRANSACTION zz, not started\n"
     "---TRANSACTION 3, ACTIVE (PREPARED) 999 sec\n---TRANSACTION 4\n"
     "------- TRX HAS BEEN WAITING 99 SEC FOR THIS LOCK TO BE GRANTED:\n------- TRX HAS BEEN WAITING x us"},
    {"the truncation mark", "... truncated...\n---TRANSACTION 2, ACTIVE 999 sec"},
    {"deadlock lines",
     "*** (1) TRANSACTION:\n*** (2) TRANSACTION:\nMariaDB thread id 9, OS thread handle 1, query id 1 localhost\n"
     "SELECT 1\n*** (3) TRANSACTION:\nMySQL thread id 9, OS thread handle 1, query id 1 localhost\nDELETE FROM x\n"
     "*** (1) HOLDS THE LOCK(S):\n*** WAITING FOR THIS LOCK TO BE GRANTED:\nRECORD LOCKS space id 1\n"
     "*** CONFLICTING WITH:\n*** WE ROLL BACK TRANSACTION (2)"},
    {"a roll-back line and a header",
     "*** WE ROLL BACK TRANSACTION (2)\n------------\nTRANSACTIONS\n------------\nTrx id counter 5\n"
     "History list length 0\nLIST OF TRANSACTIONS FOR EACH SESSION:"},
    {"foreign-key lines",
     "Transaction:\nTRANSACTION 5, ACTIVE 0 sec inserting\nMariaDB thread id 7, OS thread handle 1, query id 1\n"
     "Foreign key constraint fails for password c\nForeign key constraint fails for table `a`.`b`:\n"
     "Cannot drop table `x`"},
};

// What a parse gives that the shapes must not change.
void expectSameRead(const Parsed& got, const Parsed& want) {
  EXPECT_TRUE(got.error) << got.error.error().Text();
  EXPECT_EQ(got.metrics, want.metrics);
  EXPECT_EQ(got.fkShort, want.fkShort);
  EXPECT_EQ(got.fkQuery, want.fkQuery);
  EXPECT_EQ(got.fkQueryUnsure, want.fkQueryUnsure);
  EXPECT_EQ(got.fkReport, want.fkReport);
  EXPECT_EQ(got.fkError, want.fkError);
  EXPECT_EQ(got.deadlock, want.deadlock);
  EXPECT_EQ(got.digests.size(), want.digests.size());
  EXPECT_EQ(got.warnings, want.warnings);
}

TEST(StatementLines, NeverPassForInnodbsOwn) {
  for (const Statement& st : kStatements) {
    const std::string original = Testdata(st.fixture);
    ParserState state;
    const Parsed before = parseShowEngineInnodbStatus(false, original, state);
    ASSERT_TRUE(before.error) << st.fixture;
    ASSERT_TRUE(before.warnings.empty()) << st.fixture;
    const size_t at = original.find(st.text);
    ASSERT_NE(at, std::string::npos) << st.text;
    for (const Shape& shape : kShapes) {
      for (std::string_view eol : {"\n", "\r\n"}) {
        SCOPED_TRACE(st.fixture + ": " + st.text + ": " + shape.name + (eol == "\n" ? "" : " (CRLF)"));
        std::string lines = shape.lines;
        for (size_t p = lines.find('\n'); p != std::string::npos; p = lines.find('\n', p + eol.size())) {
          lines.replace(p, 1, eol);
        }
        const std::string statement = std::string("UPDATE accounts SET note = 'a") + std::string(eol) + lines +
                                      std::string(eol) + "c password' WHERE id = 2";
        // Within what the servers keep of a statement (MySQL: 600 bytes of
        // a foreign-key error's).
        ASSERT_LT(statement.size(), 600u);
        std::string text = original;
        text.replace(at, st.text.size(), statement);

        Parsed want = before;
        switch (st.where) {
          case Where::kForeignKey:
            want.fkQuery = joined(statement, "\n", false);
            want.fkError.replace(want.fkError.find(st.text), st.text.size(), want.fkQuery);
            break;
          case Where::kVictim:
            ASSERT_TRUE(want.deadlock);
            want.deadlock->victim = idOf(statement);
            break;
          case Where::kOther:
            ASSERT_TRUE(want.deadlock);
            want.deadlock->other = idOf(statement);
            break;
          case Where::kTransactionList:
            break;
        }
        ParserState fresh;
        const Parsed got = parseShowEngineInnodbStatus(false, text, fresh);
        expectSameRead(got, want);
      }
    }
  }
}

// Where a statement ends is known only up to the server's bound: a line
// past it is InnoDB's again, whatever a statement before it held.
TEST(StatementLines, PastTheServersBoundLinesAreInnodbsAgain) {
  const std::string thread = "MariaDB thread id 9, OS thread handle 1, query id 2 localhost root Updating";
  auto list = [&thread](size_t statementBytes) {
    std::string head = "UPDATE t SET a = 'x\n---TRANSACTION 1, ACTIVE 999 sec\n";
    head.append(statementBytes - head.size(), 'b');
    return "---TRANSACTION 5, ACTIVE 2 sec\n2 lock struct(s), heap size 1128, 1 row lock(s)\n" + thread + "\n" +
           head + "\n---TRANSACTION 6, PREPARING\n";
  };
  // The server keeps 3,071 bytes of the thread line, its line break and the
  // statement: a line that starts past them (at byte 3,071 from the thread
  // line's start or later) is InnoDB's, though no lock line follows it; one
  // that starts before may be the statement's.
  struct Case {
    size_t nextLineAt;
    double other;
  } cases[] = {{3072, 1}, {3071, 1}, {3070, 0}};
  for (const Case& c : cases) {
    const std::string text = list(c.nextLineAt - thread.size() - 2);
    const double other = c.other;
    SCOPED_TRACE(c.nextLineAt);
    ParserState state;
    std::vector<std::string> warnings;
    Metrics m;
    const std::vector<std::string_view> lines = statusLines(text);
    ASSERT_EQ(parseTransactions(lines, m, state, warnings), Outcome::kOk);
    EXPECT_EQ(m[keys::kTrxCount], 1 + other);
    EXPECT_EQ(m[keys::kTrxOtherCount], other);
    EXPECT_EQ(m[keys::kTrxActiveTime], 2e6);
    EXPECT_EQ(warnings.size(), static_cast<size_t>(other));
    for (const std::string& w : warnings) EXPECT_EQ(w.find("PREPARING"), std::string::npos) << w;
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::innodbstatus
