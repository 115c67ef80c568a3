/*
 * Builds each statement's texts with the context's comment tag and sends the context's reads and
 * writes through the shared pool, each under the task's stop signal and an optional action timer.
 * A Statement keeps its forms and the index of the current one, so a fallback chosen once stays
 * for later reads. Context reports health either through the task's check-in handle or to the
 * status table under a name.
 */
#include "bw-mysql-metrics/collectors/context.h"

#include "action/action.h"

namespace bw::bw_mysql_metrics::collectors {

Statement::Statement(const Context& ctx, std::string timerName, std::initializer_list<std::string_view> forms,
                     std::chrono::nanoseconds expected)
    : timerName_(std::move(timerName)), expected_(expected) {
  forms_.reserve(forms.size());
  for (std::string_view f : forms) forms_.push_back(ctx.CommentPrefix() + std::string(f));
  // With no forms the only text is the tag itself, so SQL() at index 0 always has an element to
  // return.
  if (forms_.empty()) forms_.push_back(ctx.CommentPrefix());
}

bool Statement::Switch() {
  // With two forms: at index 0, 1 < 2 so it moves to 1; at index 1, 2 >= 2 so it returns false and
  // stays. It never wraps back to the first form.
  if (at_ + 1 >= forms_.size()) return false;
  ++at_;
  return true;
}

Context::Context(AgentEnv& env, std::string name, const clock::Clock& clk, const chan::Signal& stop,
                 checkin::State* checkin)
    : env_(env), name_(std::move(name)), clock_(clk), stop_(stop), checkin_(checkin) {}

// With no handle the status goes to the table under the context's name. With a handle, OK, Warn
// and Error map to its operations, and any other status goes to the table under the handle's name.
void Context::Report(std::string_view status, std::string_view text) const {
  if (checkin_ == nullptr) {
    checkin::Update(name_, status, text);
  } else if (status == checkin::kOK) {
    checkin_->Ok();
  } else if (status == checkin::kWarn) {
    checkin_->Warn(text);
  } else if (status == checkin::kError) {
    checkin_->Error(text);
  } else {
    // Statuses a handle has no operation for go to the table directly.
    checkin::Update(checkin_->Name(), status, text);
  }
}

namespace {

// Runs read under the action timer name, when there is one.
template <typename F>
auto timed(std::string_view name, std::chrono::nanoseconds expected, F read) {
  // An empty timer name runs the read directly, with no action timer at all.
  if (name.empty()) return read();
  // The timer starts before the pool call and ends as soon as it returns, so it measures the
  // statement and the result handle, not the caller's row iteration.
  action::Timer t = action::Start(std::string(name), expected, std::chrono::nanoseconds(0));
  auto r = read();
  t.Done();
  return r;
}

template <typename F>
auto timed(const Statement& s, F read) {
  return timed(s.TimerName(), s.Expected(), read);
}

}  // namespace

Result<sqldb::Rows> Context::Query(const Statement& s) const {
  return timed(s, [&] { return env_.db->Query(stop_, s.SQL()); });
}

Result<sqldb::Rows> Context::queryArgs(const Statement& s, std::span<const sqldb::Value> args) const {
  return timed(s, [&] { return env_.db->QueryArgs(stop_, s.SQL(), args); });
}

Result<sqldb::Rows> Context::QueryArgs(std::string_view timerName, std::string_view sql,
                                      std::span<const sqldb::Value> args) const {
  // Run-time texts get the tag on every call, unlike a Statement, which builds its tagged texts
  // once.
  const std::string text = CommentPrefix() + std::string(sql);
  return timed(timerName, kExpectedRead, [&] { return env_.db->QueryArgs(stop_, text, args); });
}

Result<sqldb::ExecResult> Context::execArgs(const Statement& s, std::span<const sqldb::Value> args) const {
  return timed(s, [&] { return env_.db->ExecArgs(stop_, s.SQL(), args); });
}

}  // namespace bw::bw_mysql_metrics::collectors
