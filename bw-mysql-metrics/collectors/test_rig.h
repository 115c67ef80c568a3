#pragma once
// Test support for collectors: an agent environment with the options'
// and the framework's defaults, scripted checkers in place of the server's, the privilege
// registry, and a collector run on ticks the test hands in one by one.
//
//   Rig rig;
//   rig.status.script.push_back({read({...}), {{"mysql.status.uptime", 5}}});
//   rig.Run<Status>([&](Rig::Ticking& t) {
//     t.Tick(100);
//     auto s = rig.env.metricData.Receive();
//     ...
//   });
//
// For tests only (collectors' *_test.cc); everything runs on the real clock
// unless the test sets env.clock.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bw-mysql-metrics/agent_env.h"
#include "bw-mysql-metrics/collectors/context.h"
#include "bw-mysql-metrics/collectors/runner.h"
#include "chan/task.h"
#include "clock/clock.h"
#include "core/polytick/polytick.h"
#include "dbagent/options.h"
#include "metricagent/metricagent.h"

namespace bw::bw_mysql_metrics::collectors::testkit {

// The framework as configuration leaves it when every option keeps its
// default, query analysis's options included: what an environment a test
// builds points env.fw at, since the collectors read it as they read the
// program's.
struct DefaultFramework {
  DefaultFramework() { fw.qa = &qa; }
  DefaultFramework(const DefaultFramework&) = delete;
  DefaultFramework& operator=(const DefaultFramework&) = delete;

  dbagent::Options qa;
  metricagent::Framework fw;
};

// Answers Update from a script (an empty script: a gated-off call) and
// lookups from vars; records the force flags it was called with.
class ScriptedChecker : public status::detectors::BlacklistableVariableChecker {
 public:
  struct Step {
    Result<status::detectors::Updated> result;
    std::map<std::string, double> points;  // added as 'd' when a sample is given
  };
  std::deque<Step> script;
  std::map<std::string, std::string> vars;
  std::vector<bool> forces;

  std::pair<std::string, bool> GetVariable(std::string_view name) override {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::pair<std::string, bool>{"", false} : std::pair{it->second, true};
  }
  std::map<std::string, std::string> GetVariables(const std::vector<std::string>&) override { return vars; }
  Result<status::detectors::Updated> Update(const chan::Signal&, core::ts::Ts, core::telemetry::Sample* sample,
                                            bool force) override {
    forces.push_back(force);
    if (script.empty()) return status::detectors::Updated{};
    Step s = std::move(script.front());
    script.pop_front();
    if (sample != nullptr) {
      for (const auto& [n, v] : s.points) sample->Add(n, v, core::telemetry::kTypeDerive);
    }
    return std::move(s.result);
  }
  void SetBlacklistedVariable(const std::string&, const std::string&) override {}
  // Populated unless the test says otherwise; ends with stop.
  bool populated = true;
  bool Wait(const chan::Signal& stop) override {
    if (!populated) stop.Wait();
    return populated;
  }
};

// A successful read whose change set is list.
inline status::detectors::Updated read(
    std::initializer_list<std::pair<std::string, status::detectors::VariableChange>> list) {
  status::detectors::Updated u;
  u.read = true;
  for (const auto& [n, c] : list) u.changes.Set(n, c);
  return u;
}

// A collector's task fed by Tick; Finish (or the end of the scope) closes
// the ticks and waits for the task.
struct Ticking {
  core::polytick::TickQueue ticks{1};
  chan::Task task;
  void Tick(uint32_t second) { ticks.Send(clock::TimePoint(std::chrono::seconds(second))); }
  void Finish() {
    ticks.Close();
    task.Join();
  }
  ~Ticking() { Finish(); }
};

// Runs C(ctx) on the runner over env as the task name, with a context of
// its own, while body hands it ticks.
template <class C>
void RunCollector(AgentEnv& env, const std::string& name, const std::function<void(Ticking&)>& body) {
  Ticking t;
  t.task = chan::Go(name, [&env, &t, name](const chan::Signal& stop) {
    Context ctx(env, name, clock::Real(), stop);
    C c(ctx);
    RunPeriodic(c, ctx, t.ticks);
  });
  body(t);
}

struct Rig {
  static constexpr uint64_t kHost = 9;
  using Ticking = testkit::Ticking;

  Rig() {
    env.opts = &opts;
    env.fw = &framework.fw;
    env.hostID = kHost;
    env.queryCommentPrefix = "/*test*/ ";
    env.privileges = std::make_unique<Privileges>(kHost, clock::Real());
    auto c = std::make_unique<status::VariableCheckers>();
    c->mysqlStatus = std::unique_ptr<status::detectors::VariableChecker>(status = new ScriptedChecker());
    c->slaveStatus = std::unique_ptr<status::detectors::VariableChecker>(replica = new ScriptedChecker());
    c->mysqlVariables =
        std::unique_ptr<status::detectors::BlacklistableVariableChecker>(variables = new ScriptedChecker());
    c->isAuroraInstance.SetFalse();
    env.checkers = std::move(c);
  }

  // A pool whose every statement fails at once (connection refused on a
  // port nothing listens on), for collectors whose failures a test checks.
  void UnreachableDB() {
    sqldb::Config c;
    c.host = "127.0.0.1";
    c.port = 1;
    c.connect_timeout = std::chrono::seconds(1);
    env.db = std::move(*sqldb::DB::Open(c));
  }

  // Runs C(ctx) on the runner under name while body hands it ticks.
  template <class C>
  void Run(const std::function<void(Ticking&)>& body, const std::string& name = "collector") {
    RunCollector<C>(env, name, body);
  }

  AgentOptions opts;
  DefaultFramework framework;
  AgentEnv env;
  // Owned by env.checkers.
  ScriptedChecker* status = nullptr;
  ScriptedChecker* replica = nullptr;
  ScriptedChecker* variables = nullptr;
};

}  // namespace bw::bw_mysql_metrics::collectors::testkit
