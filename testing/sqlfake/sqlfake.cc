/*
 * Implements the scripted connection behind sqlfake::Script. Script opens a real sqldb::DB whose
 * connector gives every new connection a FakeSession, and all of them share one State. Each
 * statement a session runs becomes a Call that State::take records under the mutex; take picks the
 * answering expectation by the script's order and copies out a Plan. The session then answers
 * outside the lock, from the computed answer, the stored reply, or by waiting for stop. An
 * unexpected statement adds a gtest failure and breaks its session, and Verify, which the
 * destructor also runs, reports expectations that were not used up.
 */
#include "testing/sqlfake/sqlfake.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>

#include "sqldb/errors.h"
#include "sqldb/session.h"

namespace bw::testing::sqlfake {

namespace {

// The client library's "unknown error": a client-side number, so the pool
// drops the connection as it would after a real client failure.
constexpr int kUnexpectedNumber = 2000;

std::string render(const sqldb::Value& v) {
  std::ostringstream out;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out << "NULL";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out << '"' << x << '"';
        } else if constexpr (std::is_same_v<T, sqldb::Time>) {
          out << sqldb::FormatTime(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out << (x ? "true" : "false");
        } else {
          out << x;
        }
      },
      v.get());
  return out.str();
}

// Builds the failure text for a call, e.g. "SELECT ?" with args {1} gives "SELECT ?" in quotes
// followed by " with (1)", which is the text the tests look for.
std::string render(const Call& c) {
  std::string s = "\"" + c.sql + "\"";
  if (!c.args.empty()) {
    s += " with (";
    for (size_t i = 0; i < c.args.size(); ++i) s += (i ? ", " : "") + render(c.args[i]);
    s += ")";
  }
  return s;
}

}  // namespace

Reply Reply::Rows(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows) {
  Reply r;
  r.columns = std::move(columns);
  r.rows = std::move(rows);
  return r;
}

// The error is built the way the client library reports a server error, so sqldb::IsServerError
// accepts it and fail() leaves the session usable.
Reply Reply::ServerError(int number, std::string_view message, std::string_view sqlstate) {
  Reply r;
  r.error = sqldb::internal::Make(number, sqlstate, message);
  return r;
}

Expectation& Expectation::Returns(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows) {
  reply_ = Reply::Rows(std::move(columns), std::move(rows));
  return *this;
}

Expectation& Expectation::Affects(uint64_t rows, uint64_t lastInsertID) {
  // Resetting the reply drops any columns, rows or error set by an earlier call, so only the
  // counts remain.
  reply_ = Reply{};
  reply_.exec = sqldb::ExecResult{rows, lastInsertID};
  return *this;
}

Expectation& Expectation::Fails(int number, std::string message, std::string sqlstate) {
  reply_ = Reply::ServerError(number, message, sqlstate);
  return *this;
}

Expectation& Expectation::FailsWith(Error e) {
  // Resetting first means a result set set earlier does not stay alongside the error.
  reply_ = Reply{};
  reply_.error = std::move(e);
  return *this;
}

// run prefers answer_ over reply_ whichever was set last, so a later Returns does not override it.
Expectation& Expectation::Answers(std::function<Reply(const Call&)> answer) {
  answer_ = std::move(answer);
  return *this;
}

Expectation& Expectation::Hangs() {
  hangs_ = true;
  return *this;
}

// Negative counts become 0, so Times(-1) gives an expectation that can never answer, not Always's
// -1; with 0, used_ < times_ is never true.
Expectation& Expectation::Times(int n) {
  times_ = n < 0 ? 0 : n;
  return *this;
}

Expectation& Expectation::Always() {
  times_ = -1;
  return *this;
}

Expectation& Expectation::AnyArgs() {
  anyArgs_ = true;
  return *this;
}

// A pattern is compiled again for each call and needs to match only part of the text. Otherwise
// the text must be identical, and unless AnyArgs is set the values must agree in count and, one by
// one, under the variants' equality.
bool Expectation::matches(const Call& c) const {
  if (pattern_) {
    if (!RE2::PartialMatch(c.sql, RE2(text_))) return false;
  } else if (c.sql != text_) {
    return false;
  }
  if (anyArgs_) return true;
  if (c.args.size() != args_.size()) return false;
  for (size_t i = 0; i < args_.size(); ++i) {
    if (!(c.args[i].get() == args_[i].get())) return false;
  }
  return true;
}

// How to answer one statement, copied out of its expectation.
struct Plan {
  bool hangs = false;
  Reply reply;
  std::function<Reply(const Call&)> answer;
};

struct State {
  explicit State(Script::Order o) : order(o) {}

  // How the expectation that answers c answers, or nothing (then c is
  // recorded as unexpected and failure says so). Takes mu.
  std::optional<Plan> take(const Call& c, std::string& failure) {
    // Every call is recorded, whether or not it matches.
    std::lock_guard g(mu);
    calls.push_back(c);
    Expectation* got = nullptr;
    for (auto& e : script) {
      // Open means Always (-1) or not yet used up; a used-up expectation is skipped in either
      // order.
      const bool open = e.times_ < 0 || e.used_ < e.times_;
      if (!open) continue;
      if (e.matches(c)) {
        got = &e;
        break;
      }
      // In order, only an expectation that may be skipped (any number of
      // answers) lets a later one answer.
      if (order == Script::Order::kInOrder && e.times_ >= 0) break;
    }
    // Waiters in WaitUntilDone wake only after mu is released, so they re-check done() after
    // ++used_ below.
    cv.notify_all();
    if (got == nullptr) {
      failure = "sqlfake: unexpected statement " + render(c) + expectedNext();
      unexpected.push_back(failure);
      return std::nullopt;
    }
    ++got->used_;
    // used_ counts the statement before it is answered, so a hanging statement already counts
    // towards done().
    return Plan{got->hangs_, got->reply_, got->answer_};
  }

  // The text of the next expectation in order (for the failure text).
  std::string expectedNext() const {
    // Reports the first fixed-count expectation still owed, skipping Always ones, in either order.
    for (const auto& e : script) {
      if (e.times_ >= 0 && e.used_ < e.times_) {
        return std::string("; next expected: ") + (e.pattern_ ? "a match of " : "") + "\"" + e.text_ + "\"";
      }
    }
    return "; nothing more expected";
  }

  // Always expectations never keep the script from being done.
  bool done() const {
    for (const auto& e : script) {
      if (e.times_ >= 0 && e.used_ < e.times_) return false;
    }
    return true;
  }

  const Script::Order order;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // A deque keeps the references that Expect returns valid as more expectations are appended.
  std::deque<Expectation> script;         // written before use; used_ guarded by mu
  std::vector<Call> calls;                // guarded by mu
  std::vector<std::string> unexpected;    // guarded by mu
};

namespace {

class FakeSession final : public sqldb::Session {
 public:
  explicit FakeSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Result<sqldb::Rows> Text(const chan::Signal& stop, std::string_view sql, std::span<const sqldb::Value> args,
                           sqldb::ExecResult* exec) override {
    return run(stop, sql, args, false, exec);
  }

  Status Prepare(const chan::Signal& stop, std::string_view) override {
    // Prepare does not consult the script; only executions are matched.
    if (stop.Fired()) return Fail(fail(Error(sqldb::kCanceled)));
    return Ok();
  }

  Result<sqldb::Rows> Prepared(const chan::Signal& stop, std::string_view sql, std::span<const sqldb::Value> args,
                               bool want_rows, sqldb::ExecResult* exec) override {
    auto rows = run(stop, sql, args, true, exec);
    // The counts have already been written to exec; only the result set is dropped.
    if (rows && !want_rows) return sqldb::Rows();
    return rows;
  }

  bool StillAlive() override { return !broken_; }
  bool Broken() const override { return broken_; }
  void SetBroken() override { broken_ = true; }

 private:
  // Only errors that are not server errors break the session: cancellation and the
  // unexpected-statement error do, while replies from Fails leave the session usable.
  Error fail(Error e) {
    if (!sqldb::IsServerError(e)) broken_ = true;
    return e;
  }

  Result<sqldb::Rows> run(const chan::Signal& stop, std::string_view sql, std::span<const sqldb::Value> args,
                          bool prepared, sqldb::ExecResult* exec) {
    // A statement whose stop has already fired is not recorded in Calls.
    if (stop.Fired()) return Fail(fail(Error(sqldb::kCanceled)));
    // A text statement fills its placeholders on the client: a count that
    // does not match fails before anything is sent, as it does there.
    if (!prepared) {
      // The interpolated text is thrown away; only a placeholder-count error matters, and it
      // returns before take records anything.
      auto t = sqldb::Interpolate(sql, args, [](std::string& out, std::string_view s) { out += s; });
      if (!t) return Fail(t.error());
    }
    Call call{std::string(sql), std::vector<sqldb::Value>(args.begin(), args.end()), prepared};
    std::string failure;
    auto e = state_->take(call, failure);
    if (!e) {
      // A non-fatal failure on the sending thread, so the statement still returns an error to the
      // code under test.
      ADD_FAILURE() << failure;
      return Fail(fail(sqldb::internal::Make(kUnexpectedNumber, "HY000", "sqlfake: unexpected statement")));
    }
    if (e->hangs) {
      // Blocks outside mu until stop fires, so other statements can go on in the meantime.
      stop.Wait();
      return Fail(fail(Error(sqldb::kCanceled)));
    }
    // The user's answer runs outside the lock and sees the same Call that was recorded.
    Reply r = e->answer ? e->answer(call) : std::move(e->reply);
    if (r.error) return Fail(fail(*r.error));
    // exec is also written for Returns replies, holding default counts.
    if (exec != nullptr) *exec = r.exec;
    std::vector<Cell> cells;
    cells.reserve(r.rows.size() * r.columns.size());
    for (auto& row : r.rows) {
      EXPECT_EQ(row.size(), r.columns.size()) << "sqlfake: a row of the answer to " << render(call)
                                              << " does not have one cell per column";
      // A short row is padded with NULLs and a long one is cut, so Rows always gets columns × rows
      // cells, stored row after row.
      row.resize(r.columns.size());
      for (auto& c : row) cells.push_back(std::move(c));
    }
    return sqldb::Rows(std::move(r.columns), std::move(cells));
  }

  std::shared_ptr<State> state_;
  bool broken_ = false;
};

}  // namespace

// Every connection the pool opens shares this State; opening fails with kCanceled only when stop
// has already fired.
Script::Script(Order order) : state_(std::make_shared<State>(order)) {
  sqldb::Config cfg;
  cfg.host = "sqlfake";
  auto state = state_;
  db_ = sqldb::DB::OpenWith(cfg, [state](const sqldb::Config&,
                                         const chan::Signal& stop) -> Result<std::unique_ptr<sqldb::Session>> {
    if (stop.Fired()) return Fail(sqldb::kCanceled);
    return std::unique_ptr<sqldb::Session>(std::make_unique<FakeSession>(state));
  });
}

Script::~Script() { Verify(); }

Expectation& Script::Expect(std::string sql, std::vector<sqldb::Value> args) {
  // Takes the lock even though the script is written before use, since sessions read it under mu.
  std::lock_guard g(state_->mu);
  auto& e = state_->script.emplace_back();
  e.text_ = std::move(sql);
  e.args_ = std::move(args);
  return e;
}

Expectation& Script::ExpectMatch(std::string pattern, std::vector<sqldb::Value> args) {
  auto& e = Expect(std::move(pattern), std::move(args));
  e.pattern_ = true;
  return e;
}

std::shared_ptr<sqldb::DB> Script::DB() { return db_; }

std::vector<Call> Script::Calls() const {
  std::lock_guard g(state_->mu);
  return state_->calls;
}

std::vector<std::string> Script::Sent() const {
  std::vector<std::string> out;
  for (const auto& c : Calls()) out.push_back(c.sql);
  return out;
}

std::vector<std::string> Script::Unexpected() const {
  std::lock_guard g(state_->mu);
  return state_->unexpected;
}

bool Script::Done() const {
  std::lock_guard g(state_->mu);
  return state_->done();
}

// Returns the predicate's value, so it is false only when the limit passes before done().
bool Script::WaitUntilDone(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->done(); });
}

void Script::Verify() {
  std::lock_guard g(state_->mu);
  for (auto& e : state_->script) {
    if (e.times_ < 0 || e.used_ >= e.times_) continue;
    ADD_FAILURE() << "sqlfake: expected " << (e.pattern_ ? "a match of " : "") << "\"" << e.text_ << "\" "
                  << e.times_ << " time(s), sent " << e.used_ << " time(s)";
    // Treating it as used up also makes done() true and keeps the destructor from reporting it
    // again.
    e.times_ = e.used_;  // reported once
  }
}

}  // namespace bw::testing::sqlfake
