/*
 * These tests check that the last point of each name wins in a Sample and that Points reads the
 * list back in name order however it was set: by Add one by one, by AddSorted, or by AddSortedBy.
 * They also check that copies share name text, that moved-from samples act empty, and how
 * NameCache, Name::Lasting and the two name scrubbers behave.
 */
#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <tuple>

namespace bw::core::telemetry {
namespace {

TEST(Sample, AddReplacesAndGetFindsByName) {
  Sample s = NewSample();
  EXPECT_EQ(s.Host, 0u);
  EXPECT_EQ(s.Timestamp, ts::Ts(0));
  EXPECT_EQ(s.GetNumMetrics(), 0u);

  s.Add("mysql.status.threads_running", 3, kTypeGauge);
  s.Add("host.status.bytes_sent", 1000, kTypeDerive);
  s.Add("mysql.status.threads_running", 5, kTypeCount);
  // Three adds give two names, because the second threads_running replaces the first, type
  // included.
  EXPECT_EQ(s.GetNumMetrics(), 2u);

  const Specimen got = s.Get("mysql.status.threads_running");
  EXPECT_EQ(got.Name, "mysql.status.threads_running");
  EXPECT_EQ(got.Value, 5);
  EXPECT_EQ(got.Type, 'c');
  EXPECT_TRUE(s.Has("host.status.bytes_sent"));

  // A missing name gives a default Specimen, whose Name is empty.
  const Specimen missing = s.Get("no.such.metric");
  EXPECT_EQ(missing.Name, "");
  EXPECT_EQ(missing.Value, 0);
  EXPECT_EQ(missing.Type, 0);
  EXPECT_FALSE(s.Has("no.such.metric"));
}

TEST(Sample, CopiesAreValuesAndNamesAreShared) {
  Sample a = NewSample();
  const Name x("x");
  a.Add(x, 1, kTypeGauge);
  Sample b = a;
  b.Add("y", 2, kTypeGauge);
  EXPECT_EQ(a.GetNumMetrics(), 1u);
  EXPECT_EQ(b.GetNumMetrics(), 2u);
  // The copy carries the same name, not a copy of its text.
  EXPECT_EQ(b.Points()[0].Name.View().data(), x.View().data());

  Sample moved = std::move(b);
  EXPECT_EQ(moved.GetNumMetrics(), 2u);
  // A moved-from sample behaves as an empty one and can be reused.
  EXPECT_EQ(b.GetNumMetrics(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(b.GetObservations().empty());
  b.Add("z", 3, kTypeGauge);
  EXPECT_EQ(b.Get("z").Value, 3);
}

// Points set in any order read back in name order, the last of each name.
TEST(Sample, PointsAreInNameOrderWithTheLastOfEachName) {
  // Trace of "one late point": a, then c, leave ordered_ at 2, and b stays behind it. One late
  // point is within kInsertAtMost, so Points rotates b in before c.
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, double>> set;
    std::vector<std::pair<std::string, double>> want;
  } cases[] = {
      {"in order", {{"a", 1}, {"b", 2}, {"c", 3}}, {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"same name twice in a row", {{"a", 1}, {"a", 2}}, {{"a", 2}}},
      {"one late point", {{"a", 1}, {"c", 3}, {"b", 2}}, {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"a late point replaces", {{"a", 1}, {"b", 2}, {"a", 9}}, {{"a", 9}, {"b", 2}}},
      {"few late points replacing each other", {{"b", 1}, {"d", 1}, {"a", 1}, {"c", 1}, {"a", 2}}, {{"a", 2}, {"b", 1}, {"c", 1}, {"d", 1}}},
      {"many out of order",
       {{"j", 1}, {"i", 1}, {"h", 1}, {"g", 1}, {"f", 1}, {"e", 1}, {"d", 1}, {"c", 1}, {"b", 1}, {"a", 1}, {"e", 2}, {"j", 2}},
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 2}, {"f", 1}, {"g", 1}, {"h", 1}, {"i", 1}, {"j", 2}}},
      {"a name and its prefix", {{"x.y", 1}, {"x", 1}, {"x_y", 1}}, {{"x", 1}, {"x.y", 1}, {"x_y", 1}}},
  };
  // In "many out of order", eleven points lie behind a one-point ordered front, more than eight,
  // so the whole list is stable-sorted and only the last of each name is kept. In the prefix case
  // '.' sorts before '_', and "x" before both.
  for (const Case& c : cases) {
    Sample s;
    for (const auto& [n, v] : c.set) s.Add(n, v, kTypeGauge);
    std::vector<std::pair<std::string, double>> got;
    for (const Specimen& p : s.Points()) got.emplace_back(p.Name.String(), p.Value);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(s.GetNumMetrics(), c.want.size()) << c.what;
    // Later additions keep the order.
    s.Add("0", 1, kTypeGauge);
    EXPECT_EQ(s.Points().front().Name, "0") << c.what;
  }
}

// A sorted run set at once reads back as the same points set one by one,
// whatever was set before it.
TEST(Sample, SortedRunIsAsItsPointsOneByOne) {
  using Points = std::vector<std::pair<std::string, double>>;
  // Each case builds three samples from the same earlier points, then sets the run by Add, by
  // AddSorted and by AddSortedBy, and all three must read alike.
  struct Case {
    std::string what;
    Points before, run;
  } cases[] = {
      {"empty sample", {}, {{"b", 1}, {"c", 2}}},
      {"after earlier names", {{"a", 1}}, {{"b", 2}, {"c", 3}}},
      {"replacing the last point", {{"a", 1}, {"b", 1}}, {{"b", 2}, {"c", 3}}},
      {"before later names", {{"x", 1}}, {{"b", 2}, {"c", 3}}},
      {"around earlier names", {{"a", 1}, {"d", 1}}, {{"b", 2}, {"d", 3}, {"e", 4}}},
      {"nothing", {{"a", 1}}, {}},
  };
  // In "replacing the last point" the run's b takes the earlier b's place, and since the list was
  // in order up to it, the whole list counts as ordered. In "before later names" b follows x, so
  // Points inserts the run.
  for (const Case& c : cases) {
    Sample oneByOne, sorted, put;
    for (const auto& [n, v] : c.before) {
      oneByOne.Add(n, v, kTypeGauge);
      sorted.Add(n, v, kTypeGauge);
      put.Add(n, v, kTypeGauge);
    }
    std::vector<Specimen> run;
    for (const auto& [n, v] : c.run) {
      // The run carries type 'd' and the earlier points 'g', so reading the type too shows whose
      // point survived.
      oneByOne.Add(n, v, kTypeDerive);
      run.push_back(Specimen{n, v, kTypeDerive});
    }
    sorted.AddSorted(run);
    // Room for more than it puts, as a reader that skips rows asks for.
    put.AddSortedBy(run.size() + 3, [&run](auto&& to) {
      for (const Specimen& p : run) to(p.Name, p.Value, p.Type);
    });
    auto read = [](const Sample& s) {
      std::vector<std::tuple<std::string, double, uint8_t>> out;
      for (const Specimen& p : s.Points()) out.emplace_back(p.Name.String(), p.Value, p.Type);
      return out;
    };
    EXPECT_EQ(read(sorted), read(oneByOne)) << c.what;
    EXPECT_EQ(read(put), read(oneByOne)) << c.what;
    sorted.Add("0", 1, kTypeGauge);
    EXPECT_EQ(sorted.Points().front().Name, "0") << c.what;
    put.Add("0", 1, kTypeGauge);
    EXPECT_EQ(put.Points().front().Name, "0") << c.what;
  }
}

TEST(NameCache, BuildsEachNameOnceWithinItsLimit) {
  NameCache cache(2);
  int built = 0;
  auto make = [&](std::string_view key) {
    ++built;
    return "mysql.status." + std::string(key);
  };
  const Name& a = cache.Get("a", make);
  EXPECT_EQ(a, "mysql.status.a");
  const std::string_view text = a.View();
  // A cached key returns the stored Name, so the text pointer matches and make is not called
  // again.
  EXPECT_EQ(cache.Get("a", make).View().data(), text.data());
  cache.Get("b", make);
  EXPECT_EQ(built, 2);
  cache.Get("c", make);  // full: starts afresh
  // After the clear only c is left, and a would be built again on its next use.
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(built, 3);
}

TEST(Name, LastingNamesOfOneTextShareIt) {
  std::string text = "mysql.status.lasting_test_name";
  Sample s = NewSample();
  {
    // Lasting keeps one string per text in a set it never frees, so both calls point at that one
    // copy.
    const Name a = Name::Lasting(text);
    const Name b = Name::Lasting(std::string_view(text));
    EXPECT_EQ(a.View().data(), b.View().data());  // one text for both
    EXPECT_NE(a.View().data(), text.data());      // not the caller's
    EXPECT_EQ(a, Name(text));                     // and a name like any other
    s.Add(a, 1, kTypeDerive);
  }
  text.assign("changed");
  // The names made here are gone; the sample's still reads as made, and
  // copies of it carry the one text.
  ASSERT_EQ(s.Points().size(), 1u);
  EXPECT_EQ(s.Points()[0].Name, "mysql.status.lasting_test_name");
  const Sample copy = s;
  // A fresh Lasting call with the same text finds the kept string, so its pointer equals the
  // copy's.
  EXPECT_EQ(copy.Points()[0].Name.View().data(), Name::Lasting("mysql.status.lasting_test_name").View().data());
}

TEST(Sample, ObservationsCarryHostAndTimestamp) {
  Sample s = NewSample();
  EXPECT_TRUE(s.GetObservations().empty());
  s.Host = 7;
  s.Timestamp = ts::Ts(1500000000);
  // Added as b then a. GetObservations reads through Points, so a.timing comes first.
  s.Add("b.gauge", 2.5, kTypeGauge);
  s.Add("a.timing", 1e9, kTypeTiming);
  const auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0].Name, "a.timing");
  EXPECT_EQ(obs[0].Value, 1e9);
  EXPECT_EQ(obs[0].Type, 't');
  EXPECT_EQ(obs[1].Name, "b.gauge");
  EXPECT_EQ(obs[1].Value, 2.5);
  EXPECT_EQ(obs[1].Type, 'g');
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, 7u);
    EXPECT_EQ(o.Timestamp, ts::Ts(1500000000));
    EXPECT_EQ(o.Rate, 0);
  }
}

TEST(MetricNames, ScrubMetricNameComponent) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"My-DB.Name", "my_db_name"},
      {"__x", "x"},
      {"x!", "x_"},
      {"A_B", "a_b"},
      {"a?b", "a?b"},
      {"", ""},
      {"name ", "name_"},
      {"a -- b", "a_b"},
      {"-._ !", ""},
      {"caf\xC3\xA9 db", "caf_db"},  // every byte of a multi-byte character is unsafe
      {"Z09az", "z09az"},
  };
  // An unsafe byte becomes '_' only when the output is nonempty and does not already end in '_'.
  // So "__x" drops both leading bytes, "a -- b" folds three bytes into one, and the two character
  // bytes plus the blank in the café case give one '_'.
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

TEST(MetricNames, DigestNumbers) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"tbl_2019_01", "tbl_?_?"},
      {"12", "?"},
      {"007", "?"},
      {"ver1.2.3", "ver?.?.?"},
      {"", ""},
      {"no_digits", "no_digits"},
      {"9a", "?a"},
      {"a9", "a?"},
  };
  // A digit is dropped unless the next byte is not a digit, and then it is written as '?'. So
  // "007" gives one '?', and "ver1.2.3" gives one per digit.
  for (const auto& c : cases) EXPECT_EQ(DigestNumbers(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace bw::core::telemetry
