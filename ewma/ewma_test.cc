#include "ewma/ewma.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace bw::ewma {
namespace {

TEST(NewMovingAverage, ChoosesKindByAge) {
  struct Case {
    std::optional<double> age;
    bool simple;
    double decay;  // of the variable kind
  } cases[] = {
      {std::nullopt, true, 0},
      {30, true, 0},
      {40, false, 2.0 / 41},
      {100, false, 2.0 / 101},
      {30.000000000000004, false, 2 / (30.000000000000004 + 1)},
  };
  for (const auto& c : cases) {
    std::unique_ptr<MovingAverage> avg = NewMovingAverage(c.age);
    ASSERT_NE(avg, nullptr);
    if (c.simple) {
      EXPECT_NE(dynamic_cast<SimpleEWMA*>(avg.get()), nullptr) << c.age.value_or(-1);
    } else {
      auto* v = dynamic_cast<VariableEWMA*>(avg.get());
      ASSERT_NE(v, nullptr) << *c.age;
      EXPECT_EQ(v->Decay(), c.decay) << *c.age;
    }
    EXPECT_EQ(avg->Value(), 0);
  }
}

// Each step: an operation on the average and the exact value read after it.
struct Step {
  enum { kAdd, kSet } op;
  double v;
  double want;
};

void runSteps(MovingAverage& avg, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].op == Step::kAdd) {
      avg.Add(steps[i].v);
    } else {
      avg.Set(steps[i].v);
    }
    ASSERT_EQ(avg.Value(), steps[i].want) << "step " << i;
  }
}

TEST(SimpleEWMA, Sequences) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"first value taken, then blended", {{Step::kAdd, 10, 10}, {Step::kAdd, 41, 12}}},
      {"negative first value", {{Step::kAdd, -3.25, -3.25}}},
      {"set replaces", {{Step::kAdd, 10, 10}, {Step::kSet, 7, 7}, {Step::kAdd, 7, 7 * kDecay + 7 * kKeep}}},
      {"set zero makes the next value replace",
       {{Step::kAdd, 10, 10}, {Step::kSet, 0, 0}, {Step::kAdd, 99, 99}}},
      // kDecay * -kKeep + kDecay * kKeep cancels to exactly 0.
      {"cancellation to zero restarts",
       {{Step::kSet, kDecay, kDecay}, {Step::kAdd, -kKeep, 0}, {Step::kAdd, 5, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimpleEWMA avg;
    runSteps(avg, c.steps);
  }
}

TEST(VariableEWMA, WarmUpThenBlend) {
  // Age 40: ten values read 0, the eleventh averages 1..10 to 5.5 and blends
  // 100 in with weight 2/41; values computed independently with IEEE doubles.
  auto avg = NewMovingAverage(40);
  for (int i = 1; i <= 10; ++i) {
    avg->Add(i);
    ASSERT_EQ(avg->Value(), 0) << "after " << i << " values";
  }
  avg->Add(100);
  EXPECT_EQ(avg->Value(), 0x1.43831f3831f38p+3);  // 10.109756097560975
  avg->Add(-20);
  EXPECT_EQ(avg->Value(), 0x1.1482f83bb2a2ep+3);  // 8.640987507436048

  // Age 100 with uneven warm-up values, including a zero and a large one.
  VariableEWMA avg100(2.0 / 101);
  for (double v : {3.5, 1e9, -2.0, 0.0, 7.0, 7.0, 7.0, 7.0, 7.0, 7.0}) {
    avg100.Add(v);
  }
  EXPECT_EQ(avg100.Value(), 0);
  avg100.Add(42);
  EXPECT_EQ(avg100.Value(), 0x1.75ea77c4d8f76p+26);  // 98019807.07574257
}

TEST(VariableEWMA, SetEndsWarmUp) {
  const double d = 2.0 / 41;
  const struct {
    const char* name;
    int adds_before;  // values of 1 added before Set
  } cases[] = {{"fresh", 0}, {"mid warm-up", 3}, {"after ten", 10}, {"warmed up", 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VariableEWMA avg(d);
    for (int i = 0; i < c.adds_before; ++i) avg.Add(1);
    runSteps(avg, {{Step::kSet, 5, 5}, {Step::kAdd, 9, 9 * d + 5 * (1 - d)}});
  }
}

TEST(VariableEWMA, StaysWarmAfterManyValues) {
  // The value counter stops at eleven; a wrapping counter would bring the
  // warm-up zeros back after 256 values.
  VariableEWMA avg(2.0 / 41);
  for (int i = 0; i < 1000; ++i) {
    avg.Add(1);
    if (i >= 10) {
      ASSERT_NEAR(avg.Value(), 1, 1e-12) << i;
    }
  }
}

}  // namespace
}  // namespace bw::ewma
