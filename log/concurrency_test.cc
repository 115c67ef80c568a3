// Many tasks logging at once into a rotating file: every line must arrive
// whole and exactly once, whatever the rotations and level changes around it.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"

namespace bw::log {
namespace {

namespace fs = std::filesystem;

bool digitsAt(std::string_view s, std::size_t at, std::size_t n) {
  if (s.size() < at + n) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Reads "YYYY/MM/DD hh:mm:ss [file:line: ][INFO] pid[N] t<T> n<I> <filler>"
// into (T, I); false for anything else.
bool parseLine(std::string_view s, const std::string& filler, std::pair<int, int>& id) {
  if (!(digitsAt(s, 0, 4) && s.substr(4, 1) == "/" && digitsAt(s, 5, 2) && s.substr(7, 1) == "/" &&
        digitsAt(s, 8, 2) && s.substr(10, 1) == " " && digitsAt(s, 11, 2) && s.substr(13, 1) == ":" &&
        digitsAt(s, 14, 2) && s.substr(16, 1) == ":" && digitsAt(s, 17, 2) && s.substr(19, 1) == " ")) {
    return false;
  }
  s.remove_prefix(20);
  constexpr std::string_view kSource = "concurrency_test.cc:";
  if (s.substr(0, kSource.size()) == kSource) {
    s.remove_prefix(kSource.size());
    std::size_t colon = s.find(": ");
    if (colon == 0 || colon == std::string_view::npos || !digitsAt(s, 0, colon)) return false;
    s.remove_prefix(colon + 2);
  }
  constexpr std::string_view kLevel = "[INFO] pid[";
  if (s.substr(0, kLevel.size()) != kLevel) return false;
  s.remove_prefix(kLevel.size());
  std::size_t close = s.find("] t");
  if (close == 0 || close == std::string_view::npos || !digitsAt(s, 0, close)) return false;
  s.remove_prefix(close + 3);
  std::size_t sp = s.find(" n");
  if (sp == 0 || sp == std::string_view::npos || !digitsAt(s, 0, sp)) return false;
  id.first = std::stoi(std::string(s.substr(0, sp)));
  s.remove_prefix(sp + 2);
  std::size_t sp2 = s.find(' ');
  if (sp2 == 0 || sp2 == std::string_view::npos || !digitsAt(s, 0, sp2)) return false;
  id.second = std::stoi(std::string(s.substr(0, sp2)));
  return s.substr(sp2 + 1) == filler;
}

TEST(LogConcurrencyTest, LinesOfManyThreadsNeverInterleaveAcrossRotations) {
  std::string tmpl = (fs::temp_directory_path() / "log_concurrency_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const auto saved_sink = StandardLineWriter().GetSink();
  ASSERT_TRUE(UseLogfile((dir / "agent_7.log").string(), logfile::Options{.MaxSize = 16 * 1024}));

  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string filler(60, 'x');
  std::atomic<bool> done{false};

  // Level changes race with the writers: between INFO and SOURCE every line
  // keeps its pid part, and may or may not carry a source location.
  std::thread toggler([&] {
    for (int i = 0; !done.load(); ++i) SetLevel(i % 2 ? LogLevel::kSource : LogLevel::kInfo);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &filler] {
      for (int i = 0; i < kLines; ++i) Printf("t%d n%d %s", t, i, filler);
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  toggler.join();
  SetLevel(LogLevel::kInfo);
  StandardLineWriter().SetSink(saved_sink);

  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++files;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      std::pair<int, int> id;
      ASSERT_TRUE(parseLine(line, filler, id)) << e.path() << ": " << line;
      EXPECT_TRUE(seen.insert(id).second) << line;
    }
    EXPECT_LE(fs::file_size(e.path()), 16u * 1024) << e.path();
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_GT(files, 1);  // rotations happened
  fs::remove_all(dir);
}

}  // namespace
}  // namespace bw::log
