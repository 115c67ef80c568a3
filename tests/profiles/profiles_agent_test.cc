// The agent's binary with each run-time profile kind and a short interval,
// against the fake API and a real MariaDB with some load: each kind's
// uploads open in Go's profile reader (go tool pprof -raw), the newest of
// each round read (a CPU profile only once it holds samples), and hold
// what the kind promises. Beside it, without a server: an interval below a second
// from the API is refused, and a CPU profile leaves nothing in TMPDIR
// whatever ends the agent.

#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api-client/records_json.h"
#include "testing/mariadb/server.h"
#include "tests/agent/agent_fixture.h"

namespace {

using namespace bw::tests::agent;
namespace mdb = ::bw::testing::mariadb;

constexpr char kUser[] = "bw_agent_prof";
constexpr char kPassword[] = "agent-prof-pw";
// Long enough for an agent that profiles every interval to start, connect
// and upload a few profiles under load, and for Go's reader to read them on
// a machine whose every core is busy (one CPU profile took it 90 s there);
// the checks end as soon as they pass. Beside the other integration tests
// and a sanitizer build, 40 s was once not enough for all six agents.
constexpr auto kProfilesWait = std::chrono::minutes(5);

std::string findGo() {
  for (const char* p : {"/usr/bin/go", "/usr/lib/go/bin/go", "/usr/local/go/bin/go"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// One profile as Go's reader shows it: samples with their labels and the
// functions (inlined ones included) of each location.
struct Read {
  bool ok = false;
  bool cut = false;  // the reader was still at it when the test's time ran out
  std::string text;
  struct Sample {
    std::vector<int> locations;
    std::map<std::string, std::string> labels;
  };
  std::vector<Sample> samples;
  std::map<int, std::string> functions;  // location id -> its functions' names, joined
};

// The reader is stopped at until, so that the test ends by then however
// slowly the machine reads.
Read readProfile(const std::string& go, const fs::path& dir, const std::string& bytes, SteadyClock::time_point until) {
  Read r;
  const fs::path file = dir / "profile.pb.gz";
  std::ofstream(file, std::ios::binary) << bytes;
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - SteadyClock::now()).count();
  const std::string cmd = "timeout -k 5 " + std::to_string(std::max<long>(left, 1)) + " env HOME='" + dir.string() +
                          "' PPROF_TMPDIR='" + dir.string() + "' '" + go + "' tool pprof -raw -symbolize=local '" +
                          file.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) r.text += buf;
  const int status = ::pclose(p);
  // timeout's own statuses: 124 when it stopped the reader, 137 when it had
  // to kill it.
  r.cut = WIFEXITED(status) && (WEXITSTATUS(status) == 124 || WEXITSTATUS(status) == 137);
  r.ok = status == 0 && r.text.find("Samples:") != std::string::npos;
  // Samples: "   values...: id id id" then label lines "  key:[value]".
  // Locations: "   id: 0xaddr M=n function file:line s=0" and inlined
  // functions on the lines after.
  std::istringstream in(r.text);
  std::string line;
  enum { kHead, kSamples, kLocations, kRest } part = kHead;
  int location = -1;
  const std::regex sample(R"(^\s+[-\d ]+:((?:\s+\d+)*)\s*$)");
  const std::regex label(R"(^\s+(\w+):\[(.*)\]\s*$)");
  const std::regex loc(R"(^\s+(\d+): 0x[0-9a-f]+ M=\d+ ?(.*)$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.rfind("Samples:", 0) == 0) part = kSamples;
    else if (line.rfind("Locations", 0) == 0) part = kLocations;
    else if (line.rfind("Mappings", 0) == 0) part = kRest;
    else if (part == kSamples && std::regex_match(line, m, sample)) {
      Read::Sample s;
      std::istringstream ids(m[1].str());
      for (int id; ids >> id;) s.locations.push_back(id);
      r.samples.push_back(std::move(s));
    } else if (part == kSamples && !r.samples.empty() && std::regex_match(line, m, label)) {
      r.samples.back().labels[m[1].str()] = m[2].str();
    } else if (part == kLocations && std::regex_match(line, m, loc)) {
      location = std::stoi(m[1].str());
      r.functions[location] = m[2].str();
    } else if (part == kLocations && location >= 0) {
      r.functions[location] += " " + line;
    }
  }
  return r;
}

// The samples a CPU profile in gperftools' own format holds: after the
// header words 0, 3, 0, period, 0 come records of a count, a depth and that
// many addresses, up to the record 0, 1, 0 (the process's maps follow). -1
// when the bytes are not such a profile.
long cpuSamples(const std::string& bytes) {
  std::vector<uintptr_t> w(bytes.size() / sizeof(uintptr_t));
  std::memcpy(w.data(), bytes.data(), w.size() * sizeof(uintptr_t));
  if (w.size() < 5 || w[0] != 0 || w[1] != 3) return -1;
  long samples = 0;
  for (size_t at = 5; at + 2 <= w.size(); at += 2 + w[at + 1]) {
    if (w[at] == 0 && w[at + 1] == 1) return samples;
    samples += static_cast<long>(w[at]);
  }
  return -1;
}

// The kernel's line on a process's state and use (its CPU time among them).
std::string statOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  return line;
}

// The names of the threads of a process now (as the kernel keeps them: at
// most 15 bytes).
std::multiset<std::string> threadNames(pid_t pid) {
  std::multiset<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/comm");
    std::string name;
    if (std::getline(in, name)) out.insert(name);
  }
  ::closedir(d);
  return out;
}

std::set<std::string> labelValues(const Read& r, const std::string& key) {
  std::set<std::string> out;
  for (const auto& s : r.samples)
    if (auto it = s.labels.find(key); it != s.labels.end()) out.insert(it->second.substr(0, 15));
  return out;
}

bool namesPrimitive(const Read& r) {
  static const std::regex primitive(R"(bw::chan::(Queue<.*>::(Send|Receive)|Signal::Wait|Notifier::Wait|Select|SleepFor))");
  for (const auto& s : r.samples)
    for (int id : s.locations)
      if (auto f = r.functions.find(id); f != r.functions.end() && std::regex_search(f->second, primitive)) return true;
  return false;
}

// The warnings and errors of a log, without their times, each once. Two
// kinds a busy machine brings to either agent, whatever it profiles, are
// left out: an action reported late ("Stale Action: ... completed after
// 4.2s", its time different every run), and a read the shutdown cancelled
// while the server was slow to answer ("operation cancelled").
std::set<std::string> problems(const std::string& log) {
  std::set<std::string> out;
  std::istringstream in(log);
  static const std::regex problem(R"(\[(WARN|ERROR|FATAL)\] pid\[\d+\] (.*)$)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_search(line, m, problem)) continue;
    const std::string text = m[2].str();
    if (text.starts_with("Stale Action: ") || text.ends_with(": operation cancelled")) continue;
    out.insert(m[1].str() + " " + text);
  }
  return out;
}

// Whether the process holds its CPU profile's file open (the profiler does
// while a recording runs), whether or not the file has a name.
bool holdsCpuProfileFile(pid_t pid) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code gone;
    if (fs::read_symlink(fd.path(), gone).string().find("bw-cpu-profile") != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

class ProfilesAgentTest : public AgentFixture {};

// However an agent recording a CPU profile ends, its TMPDIR is left as it
// was: the orderly ends on SIGINT and SIGTERM, which do not wait for the
// profile task, and a kill, which runs no clean-up at all.
TEST_F(ProfilesAgentTest, ACpuProfileLeavesNothingInTmpdirWhateverEndsTheAgent) {
  struct Case {
    int signal;
    int status;
  };
  const Case cases[] = {{SIGINT, 0}, {SIGTERM, 0}, {SIGKILL, -1}};
  std::vector<std::unique_ptr<Child>> agents;
  uint64_t host = 760;
  for (const Case& c : cases) {
    const fs::path tmp = dir_ / ("tmp-" + std::to_string(c.signal));
    fs::create_directories(tmp);
    agents.push_back(std::make_unique<Child>(kAgentBinary, Args(++host, {"-profiling", "cpu/1s"}),
                                             std::vector<std::string>{"TMPDIR=" + tmp.string()}));
  }
  for (size_t i = 0; i < agents.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(strsignal(c.signal));
    // Nothing tells when a recording has begun: the process's open files
    // are looked at again every 20 ms.
    const auto until = SteadyClock::now() + kStartWait;
    while (!holdsCpuProfileFile(agents[i]->Pid()) && SteadyClock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(holdsCpuProfileFile(agents[i]->Pid())) << "no CPU recording began";
    const auto signalled = SteadyClock::now();
    agents[i]->Signal(c.signal);
    const Exit e = agents[i]->Wait(signalled);
    EXPECT_EQ(e.status, c.status) << e.err;
    EXPECT_EQ(entriesOf(dir_ / ("tmp-" + std::to_string(c.signal))), std::vector<std::string>{});
  }
}

// An interval below a second from the API's configuration is refused as on
// the command line: the agent logs why and runs on without uploading any
// profile.
TEST_F(ProfilesAgentTest, AnIntervalBelowASecondFromTheApiIsRefused) {
  constexpr uint64_t kHost = 770;
  fakeapi::Reply config;
  config.body = R"({"profiling":"tasks/1ms"})";
  server_->SetReply("GET", "/hosts/*/agents/*/config", config);
  Child agent(kAgentBinary, Args(kHost, {"-log-type", "file", "-log-dir", LogDir().string()}));
  WaitForLog(kHost, "prof: bad duration in option 'tasks/1ms': interval must be at least 1s");
  WaitForStartup();
  agent.Signal(SIGINT);
  const Exit e = agent.Wait();
  EXPECT_EQ(e.status, 0) << e.err;
  for (const fakeapi::Request& r : server_->Requests()) EXPECT_NE(r.endpoint, "Agents.SendProfile");
  EXPECT_THAT(LogText(kHost), ::testing::Not(::testing::HasSubstr("will send tasks profile")));
}

TEST_F(ProfilesAgentTest, EveryKindUploadsProfilesThatGosReaderOpens) {
  const std::string go = findGo();
  if (go.empty()) GTEST_SKIP() << "no Go toolchain (install golang-go; scripts/setup.sh does)";
  auto db = mdb::StartPrepared({}, {{kUser, kPassword, {"PROCESS, REPLICATION CLIENT, SELECT ON *.*"}}});
  ASSERT_TRUE(db) << db.error().Text();

  // Load: a few clients asking the server small things for the length of
  // the test, which the agent sees in its processlist and counters.
  std::atomic<bool> stopLoad{false};
  std::vector<std::thread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&] {
      auto conn = (*db)->ConnectAdmin();
      if (!conn) return;
      while (!stopLoad) {
        if (mysql_query(conn->get(), "SELECT SLEEP(0.02), COUNT(*) FROM information_schema.COLLATIONS") != 0) return;
        if (MYSQL_RES* res = mysql_store_result(conn->get())) mysql_free_result(res);
      }
    });
  }
  struct StopLoad {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~StopLoad() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } stopper{stopLoad, load};

  struct Kind {
    const char* name;
    const char* interval;
  };
  const std::vector<Kind> kinds = {{"cpu", "2s"},   {"heap", "1s"},  {"block", "1s"},
                                   {"mutex", "1s"}, {"tasks", "1s"}, {"threadcreate", "1s"}};
  std::map<std::string, uint64_t> hostOf;
  std::vector<std::unique_ptr<Child>> agents;
  uint64_t host = 700;
  const std::vector<std::string> creds = CredsArgs(DBCreds(kUser, kPassword, (*db)->Host(), (*db)->Port()));
  for (const Kind& k : kinds) {
    hostOf[k.name] = ++host;
    fs::create_directories(dir_ / k.name);
    std::vector<std::string> args = Args(host, {"-profiling", std::string(k.name) + "/" + k.interval, "-lock-dir",
                                                (dir_ / k.name / "locks").string()});
    args.insert(args.end(), creds.begin(), creds.end());
    args.insert(args.end(), {"-log-type", "file", "-log-dir", LogDir().string()});
    // The agent spends under 5 ms of CPU a second here, below one tick of the
    // CPU profiler's default 100 a second: it ticks every millisecond instead.
    agents.push_back(std::make_unique<Child>(kAgentBinary, args, std::vector<std::string>{"CPUPROFILE_FREQUENCY=1000"}));
  }

  // Each kind passes once an upload after its first shows what the kind
  // promises; every upload read must open.
  std::map<std::string, std::string> passed;  // kind -> why (or "" while not)
  std::map<std::string, size_t> seen;
  std::map<std::string, std::string> last;  // kind -> the last reader output, for failures
  const auto until = SteadyClock::now() + kProfilesWait;
  const fs::path readDir = dir_ / "read";
  fs::create_directories(readDir);
  std::map<std::string, pid_t> pidOf;
  for (size_t i = 0; i < kinds.size(); ++i) pidOf[kinds[i].name] = agents[i]->Pid();
  size_t done = 0;
  while (passed.size() < kinds.size() && SteadyClock::now() < until) {
    const size_t count = server_->RequestCount();
    const std::vector<fakeapi::Request> requests = server_->Requests();
    // Each round reads the newest upload of each kind still to pass (six
    // agents upload faster than a loaded machine reads them all). Go's
    // reader names a CPU profile's addresses from the agent binary's debug
    // information, which takes it a minute and more on a busy machine: it
    // is given only a CPU profile that can pass, one after the first that
    // holds a sample by the profiler's own count (there, the agent's 2 s
    // profiles often hold none).
    struct Upload {
      size_t n;  // of its kind, from 1
      std::string bytes;
    };
    std::map<std::string, Upload> newest;
    for (; done < requests.size(); ++done) {
      const fakeapi::Request& r = requests[done];
      if (r.endpoint != "Agents.SendProfile") continue;
      const std::string kind = r.path.substr(r.path.rfind('/') + 1);
      const size_t n = ++seen[kind];
      if (passed.count(kind) != 0) continue;
      const json body = BodyOf(r);
      ASSERT_TRUE(body.is_string()) << kind << ": " << r.body.substr(0, 200);
      auto bytes = bw::api_client::DecodeBase64(body.get<std::string>());
      ASSERT_TRUE(bytes) << kind;
      if (kind == "cpu") {
        const long samples = cpuSamples(*bytes);
        ASSERT_GE(samples, 0) << "cpu profile " << n << " is not in the CPU profiler's format";
        if (n < 2 || samples == 0) {
          last[kind] = "profile " + std::to_string(n) + ": " + std::to_string(samples) +
                       " samples; stat: " + statOf(pidOf[kind]);
          continue;
        }
      }
      newest[kind] = Upload{n, std::move(*bytes)};
    }
    for (const auto& [kind, upload] : newest) {
      const size_t n = upload.n;
      Read read = readProfile(go, readDir, upload.bytes, until);
      if (read.cut) {
        last[kind] = "profile " + std::to_string(n) + " still being read at the end:\n" + read.text;
        break;
      }
      ASSERT_TRUE(read.ok) << kind << " profile " << n << " does not open:\n" << read.text.substr(0, 2000);
      last[kind] = read.text;
      // The first interval may have begun before the load reached the agent.
      if (n < 2) continue;
      const std::multiset<std::string> threads = threadNames(pidOf[kind]);
      if (kind == "cpu" || kind == "heap") {
        if (!read.samples.empty()) passed[kind] = "samples";
        last[kind] = "stat: " + statOf(pidOf[kind]) + "\n" + read.text;
      } else if (kind == "block" || kind == "mutex") {
        if (namesPrimitive(read)) passed[kind] = "a primitive";
      } else if (kind == "tasks") {
        // Every thread but the main one is a task, and each is in a call.
        const std::set<std::string> tasks = labelValues(read, "task");
        std::string missing = tasks.empty() ? " (none)" : "";
        for (const std::string& t : threads)
          if (t != "bw-mysql-metric" && tasks.count(t) == 0) missing += " " + t;
        for (const auto& s : read.samples)
          for (int id : s.locations)
            if (read.functions[id].find("(stack not taken)") != std::string::npos) missing += " (a task without a stack)";
        if (missing.empty()) passed[kind] = "every task";
        last[kind] = "missing:" + missing + "\n" + read.text;
      } else if (kind == "threadcreate") {
        std::set<std::string> names = labelValues(read, "task");
        names.merge(labelValues(read, "thread"));
        std::string missing = names.count("bw-mysql-metric") != 0 ? "" : " bw-mysql-metric";
        for (const std::string& t : threads)
          if (names.count(t) == 0) missing += " " + t;
        if (missing.empty()) passed[kind] = "every thread";
        last[kind] = "missing:" + missing + "\n" + read.text;
      }
    }
    server_->WaitForRequests(count + 1, 500ms);
  }
  for (const Kind& k : kinds) {
    EXPECT_EQ(passed.count(k.name), 1u) << k.name << ": " << seen[k.name] << " profiles; the last:\n"
                                        << last[k.name].substr(0, 4000);
  }

  // An orderly end for each; the stack snapshots every second made no call
  // of the agent fail.
  const auto interrupted = SteadyClock::now();
  for (auto& a : agents) a->Signal(SIGINT);
  for (size_t i = 0; i < kinds.size(); ++i) {
    const Exit e = agents[i]->Wait(interrupted);
    EXPECT_EQ(e.status, 0) << kinds[i].name << ": " << e.err;
    EXPECT_THAT(e.err, ::testing::Not(::testing::HasSubstr("PROFILE: "))) << kinds[i].name;
  }
  const std::string tasksLog = LogText(hostOf["tasks"]);
  const std::string quietLog = LogText(hostOf["threadcreate"]);
  EXPECT_EQ(problems(tasksLog), problems(quietLog)) << tasksLog;
  for (const Kind& k : kinds) EXPECT_THAT(LogText(hostOf[k.name]), ::testing::Not(::testing::HasSubstr("PROFILE: ")));
}

}  // namespace
