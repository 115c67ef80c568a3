#pragma once
// A scripted server for tests: a sqldb::DB whose connections answer from a
// script of expected statements instead of the network. The pool, Tx, Stmt,
// Rows, Row and the scan helpers are the real ones; only the connection
// below them is scripted.
//
//   sqlfake::Script sql;                       // in order unless kAnyOrder
//   sql.Expect("SELECT a, b FROM t WHERE id = ?", {7})
//       .Returns({"a", "b"}, {{"1", std::nullopt}, {"2", "x"}});
//   sql.Expect("SHOW ENGINE INNODB STATUS").Fails(1227, "Access denied");
//   sql.ExpectMatch("^SELECT .* FROM information_schema").Always().Returns({"n"}, {{"0"}});
//   env.db = sql.DB();
//   ... run the code under test ...
//   // the Script's destructor (or Verify) reports what was not sent
//
// Each statement the code sends (its text as written, placeholders
// included, and the values bound to them) is matched against the script:
// in order, against the oldest expectation still open (one that may answer
// any number of times, Always, gives way to the next when it does not
// match); or, with kAnyOrder, against the first open expectation that
// matches. A statement nothing matches is a test failure (reported at once,
// from whichever thread sent it) and ends with a client error, which drops
// the connection as a real client error would. An expectation not used up
// when the script is verified is a test failure as well.
//
// DB::Prepare is answered by the connection itself (it always succeeds);
// each execution of the prepared statement is matched like any statement,
// with Call::prepared set.
//
// Threads: any number of threads may send statements at once; the script
// is written before the code under test runs and read (Calls, Verify)
// once it is done, or while it runs through WaitUntilDone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "sqldb/db.h"
#include "sqldb/values.h"

namespace bw::testing::sqlfake {

using Cell = std::optional<std::string>;

// One statement the code under test sent.
struct Call {
  std::string sql;                 // as written, placeholders included
  std::vector<sqldb::Value> args;  // bound to its placeholders, in order
  bool prepared = false;           // run as a prepared statement
};

// What the server answers to one statement: a result set, the counts of a
// statement without one, or an error.
struct Reply {
  std::vector<std::string> columns;  // none: no result set
  std::vector<std::vector<Cell>> rows;
  sqldb::ExecResult exec;
  std::optional<Error> error;

  static Reply Rows(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows = {});
  // The server's error number and message, as the client library reports
  // them.
  static Reply ServerError(int number, std::string_view message, std::string_view sqlstate = "HY000");
};

class Expectation {
 public:
  // A result set (rows may be empty); each row has one cell per column.
  Expectation& Returns(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows = {});
  // No result set; the statement's counts (Exec).
  Expectation& Affects(uint64_t rows, uint64_t lastInsertID = 0);
  // The server's error number and message.
  Expectation& Fails(int number, std::string message, std::string sqlstate = "HY000");
  // Any error as the SQL layer makes it (a client error, sqldb::kCanceled).
  Expectation& FailsWith(Error e);
  // The answer computed from the statement (called on the sending thread,
  // outside the script's lock).
  Expectation& Answers(std::function<Reply(const Call&)> answer);
  // Holds the statement until its stop fires, then ends with
  // sqldb::kCanceled: a statement the server never answers.
  Expectation& Hangs();

  // Answers exactly n statements (one unless set).
  Expectation& Times(int n);
  // Answers any number of statements, none included.
  Expectation& Always();
  // Matches whatever values are bound (the text alone decides).
  Expectation& AnyArgs();

 private:
  friend class Script;
  friend struct State;
  bool matches(const Call& c) const;

  std::string text_;
  bool pattern_ = false;
  std::vector<sqldb::Value> args_;
  bool anyArgs_ = false;
  int times_ = 1;  // -1: any number
  int used_ = 0;
  bool hangs_ = false;
  Reply reply_;
  std::function<Reply(const Call&)> answer_;
};

struct State;

class Script {
 public:
  enum class Order { kInOrder, kAnyOrder };
  explicit Script(Order order = Order::kInOrder);
  // Verifies.
  ~Script();
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  // A statement of exactly this text with exactly these bound values.
  // Without an answer it returns an empty result without columns.
  Expectation& Expect(std::string sql, std::vector<sqldb::Value> args = {});
  // A statement whose text contains a match of pattern (RE2 syntax; anchor
  // with ^ and $ for the whole text).
  Expectation& ExpectMatch(std::string pattern, std::vector<sqldb::Value> args = {});

  // The pool over this script (the same one on every call); it may
  // outlive the script.
  std::shared_ptr<sqldb::DB> DB();

  // Every statement sent so far, in the order they arrived.
  std::vector<Call> Calls() const;
  // The texts of the statements sent so far.
  std::vector<std::string> Sent() const;
  // Every unexpected statement so far, as its failure text.
  std::vector<std::string> Unexpected() const;
  // True when every expectation that must answer has answered.
  bool Done() const;
  // Waits until Done (true) or limit has passed (false), for code that
  // sends its statements on its own threads.
  bool WaitUntilDone(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Reports each expectation not yet used up as a test failure (once).
  void Verify();

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<sqldb::DB> db_;
};

}  // namespace bw::testing::sqlfake
