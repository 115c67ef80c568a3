#pragma once
// The collectors the agent starts once it is connected: one table, one row
// per collector in start order, with the gate that decides whether it
// starts. The table, not scattered ifs, says what runs; main does not
// change when a collector is added (runner.h shows how).
//
// A gate runs once, on the start-up task, in table order, with a context of
// its own (the row's name, the start-up's stop, no check-in): it may read
// options, probe the server and log or send what its collector's rules say
// when the collector stays off. A collector whose rules say "always" has no
// gate; when an option turns it off it starts, logs why and ends (Start).
//
// Rows are made by one of three frames, each starting one task under the
// restart wrapper on env.tasks:
//   Periodic<C>  a subscription to the one-second ticker under the row's
//                name, the collector object C(ctx) built in the task and run
//                by RunPeriodic (runner.h);
//   Task         the context alone, for a collector that paces itself or
//                follows a file (context.h);
//   Service      a start function of its own, for tasks that are not
//                collectors but start with them (the variables reporter,
//                the fault files).
// kStatus check-ins store "Started" and "Exited" under the row's name;
// kHandle gives the task a handle (checkin::Start) reached as
// ctx.Checkin().

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bw-mysql-metrics/agent_env.h"
#include "bw-mysql-metrics/collectors/context.h"
#include "bw-mysql-metrics/collectors/runner.h"
#include "chan/signal.h"
#include "core/polytick/polytick.h"
#include "metricagent/task.h"

namespace bw::bw_mysql_metrics::collectors {

// Decides whether a row starts; see the header comment.
using Gate = std::function<bool(Context&)>;

struct Row {
  std::string name;
  // What gates it, in words (the option or probe), for the reader and the
  // log: "always" when nothing does.
  std::string gate;
  // Empty: always.
  Gate enabled;
  std::function<void(AgentEnv&)> start;
};

metricagent::CheckinSpec CheckinFor(CheckinKind kind);

// What a periodic task may add to the collector: the name of its
// subscription (empty: the task's) and what runs once the collector has
// returned normally.
struct PeriodicExtras {
  std::string subscription;
  std::function<void()> after;
};

// Starts C(ctx, args...) on the periodic runner as the task name, with the
// ticks of a subscription under that name to ticker (the one-second ticker
// unless a collector's rules name another). A collector may start others
// this way from its own task (ctx.Env()). The subscription ends with the
// task's normal end, then extras.after runs.
template <class C, class... A>
bool GoPeriodicWith(AgentEnv& env, const std::string& name, CheckinKind kind, core::polytick::Ticker& ticker,
                    PeriodicExtras extras, A... args) {
  std::shared_ptr<core::polytick::Subscriber> sub =
      ticker.Subscribe(extras.subscription.empty() ? name : extras.subscription);
  return env.tasks->GoRobust(
      name,
      [&env, sub, name, after = std::move(extras.after), args...](const metricagent::TaskContext& task) {
        Context ctx(env, name, task.Clock(), task.Stop(), task.Checkin());
        C collector(ctx, args...);
        RunPeriodic(collector, ctx, sub->C());
        sub->Unsubscribe();
        if (after) after();
      },
      CheckinFor(kind));
}

template <class C, class... A>
bool GoPeriodic(AgentEnv& env, const std::string& name, CheckinKind kind, core::polytick::Ticker& ticker,
                A... args) {
  return GoPeriodicWith<C>(env, name, kind, ticker, PeriodicExtras{}, args...);
}

// Starts body with its context as the task name.
bool GoTask(AgentEnv& env, const std::string& name, CheckinKind kind, std::function<void(Context&)> body);
// The same without the restart wrapper, for a task whose end is the agent's
// (the slow-log readers and feed): a failure ends the process.
bool GoPlainTask(AgentEnv& env, const std::string& name, metricagent::CheckinSpec checkin,
                 std::function<void(Context&)> body);

template <class C>
Row Periodic(std::string name, std::string gateWords, Gate gate = {}, CheckinKind kind = CheckinKind::kStatus) {
  std::string n = name;
  return Row{std::move(name), std::move(gateWords), std::move(gate), [n, kind](AgentEnv& env) {
               GoPeriodic<C>(env, n, kind, *env.oneSecondTicker);
             }};
}

Row Task(std::string name, std::string gateWords, Gate gate, std::function<void(Context&)> body,
         CheckinKind kind = CheckinKind::kStatus);

Row Service(std::string name, std::function<void(AgentEnv&)> start);

// The agent's collectors, in start order.
const std::vector<Row>& Table();

// Runs each row's gate in order and starts the rows it lets through. stop:
// the start-up's (gates that probe end with it).
void StartCollectors(AgentEnv& env, const std::vector<Row>& table, const chan::Signal& stop);

}  // namespace bw::bw_mysql_metrics::collectors
