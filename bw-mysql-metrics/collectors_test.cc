/*
 * Tests the collector table and its start-up. StartCollectors must ask each row's gate in table
 * order and start only the rows the gate lets through. Every row of Collectors() must have a
 * unique name, a gate label and a start function. replicationReadOnly must report true when either
 * of its two variables reads as true.
 */
#include "bw-mysql-metrics/collectors.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bw::bw_mysql_metrics {
namespace {

// The gates run in table order, each once, and only the rows they let
// through start; a row without a gate always starts.
TEST(StartCollectors, GatesDecideInTableOrder) {
  std::vector<std::string> calls;
  // A gate of 1 makes a row whose gate passes and 0 one whose gate refuses. -1 makes a row with no
  // enabled function at all, so row c starts without any gate call.
  auto row = [&calls](std::string name, int gate) {
    Collector c;
    c.name = name;
    c.gate = "test";
    if (gate >= 0) {
      c.enabled = [&calls, name, gate](CollectorEnv&) {
        calls.push_back("gate " + name);
        return gate == 1;
      };
    }
    c.start = [&calls, name](CollectorEnv&) { calls.push_back("start " + name); };
    return c;
  };
  CollectorEnv env;
  StartCollectors(env, {row("a", 1), row("b", 0), row("c", -1), row("d", 1)});
  EXPECT_EQ(calls, (std::vector<std::string>{"gate a", "start a", "gate b", "start c", "gate d", "start d"}));
}

TEST(Collectors, RowsAreNamedOnceAndStartSomething) {
  std::set<std::string> names;
  for (const Collector& c : Collectors()) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_FALSE(c.gate.empty()) << c.name;
    EXPECT_TRUE(c.start) << c.name;
  }
  EXPECT_TRUE(names.count("SendVarsToAPI"));
}

TEST(ReplicationReadOnly, EitherVariableTrueMakesTheServerReadOnly) {
  struct Case {
    const char* readOnly;
    const char* innodbReadOnly;
    bool want;
  } cases[] = {
      {"OFF", "OFF", false}, {"ON", "OFF", true}, {"0", "1", true},
      {"off", "", false},    {"", "YES", true},   {"2", "true", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replicationReadOnly(c.readOnly, c.innodbReadOnly), c.want) << c.readOnly << "/" << c.innodbReadOnly;
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics
