// The slow-log path on one core: lines of a MariaDB slow log (written with
// log_slow_verbosity=query_plan,innodb and long_query_time=0) through the
// parser, the digest of every statement, and the query families, flushed
// whenever the log's second changes, as the feed does.
//
// Target: >= 100 MB/s of log (the server writes 11.8 MB/s under a 4-thread
// load), with memory flat in the log's length.
// Counters: bytes_per_second (MB/s of log), items_per_second (entries/s),
// entries (of one pass over the log, the same whatever the parser's speed),
// hidden (entries whose text the parser hid);
// heap_1x and heap_8x: bytes in use after 1x and 8x the log (the same when
// memory does not grow with the log).
//
// BM_SlowLogAgentPipeline runs the local capture as the agent does: the
// reader on a file, the line queue, the parser task, the feed, the
// query-family and sampling tasks with their queues and the digest queue,
// and a consumer of the metric and sample queues. Target: >= 40 MB/s of
// the process's CPU, and wall time near the CPU time (the hand-overs must
// not cost more than the work; compare with BM_SlowLogParseOnly).
// Counters: cpu_MBps and wall_MBps (MB of log per second of the process's
// CPU and of wall time), entries, flushes (metric samples).

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bw-mysql-metrics/collectors/slowlog_feed.h"
#include "bw-mysql-metrics/collectors/slowlog_file.h"
#include "bw-mysql-metrics/collectors/test_rig.h"
#include "bw-mysql-metrics/slowlog/parser/parser.h"
#include "chan/signal.h"
#include "clock/clock.h"
#include "dbagent/sample_metrics.h"
#include "metricagent/task.h"
#include "queries/digest_queue.h"

namespace {

using namespace std::chrono;
namespace parser = bw::bw_mysql_metrics::slowlog::parser;
namespace dbagent = bw::dbagent;

// Statement shapes of a small shop's application, with their literals
// drawn afresh for every execution.
std::string statement(std::mt19937_64& gen, uint64_t shape) {
  const uint64_t id = gen() % 1000000;
  switch (shape % 8) {
    case 0: return "SELECT id, customer_id, total, status FROM orders WHERE id = " + std::to_string(id);
    case 1:
      return "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id WHERE c.region_" +
             std::to_string(shape % 97) + " = 'eu' AND o.created > '2024-01-0" + std::to_string(1 + id % 9) +
             "' ORDER BY o.created DESC LIMIT 20";
    case 2:
      return "INSERT INTO order_items (order_id, product_id, quantity, price) VALUES (" + std::to_string(id) + ", " +
             std::to_string(id % 5000) + ", 2, 19.99), (" + std::to_string(id) + ", " + std::to_string(id % 777) +
             ", 1, 5.50)";
    case 3:
      return "UPDATE carts SET updated_at = NOW(), item_count = item_count + 1 WHERE session_" +
             std::to_string(shape % 131) + " = 'sess-" + std::to_string(id) + "'";
    case 4: return "/* app=web,route=checkout */ SELECT price, stock FROM products WHERE sku IN (" +
                   std::to_string(id) + ", " + std::to_string(id + 1) + ", " + std::to_string(id + 2) + ")";
    case 5: return "DELETE FROM sessions WHERE expires_at < " + std::to_string(1700000000 + id);
    case 6: return "SELECT COUNT(*) FROM events_" + std::to_string(shape % 53) + " WHERE user_id = " + std::to_string(id);
    default:
      return "SELECT p.name, SUM(oi.quantity)\n  FROM order_items oi\n  JOIN products p ON p.id = oi.product_id\n"
             " WHERE oi.order_id BETWEEN " +
             std::to_string(id) + " AND " + std::to_string(id + 100) + "\n GROUP BY p.name";
  }
}

// Writes entries of the log into out, one second of the log after another
// (about 200 entries a second, as from a busy server).
// An apostrophe the application left unescaped: the server refuses the
// statement, and logs it, its end inside a literal.
constexpr std::string_view kFailing = " AND 'O'Brien' <> ''";

class logWriter {
 public:
  // suffix: what every statement ends with (kEscapedQuotes, kUtf8Names);
  // failEvery: every so many statements end with kFailing instead (0: none).
  explicit logWriter(uint64_t seed, std::string_view suffix = {}, uint64_t failEvery = 0)
      : gen_(seed), suffix_(suffix), failEvery_(failEvery) {}

  void Entry(std::string& out) {
    if (entries_++ % 200 == 0) {
      ++second_;
      out += "# Time: 2411" + std::to_string(10 + second_ / 86400 % 18) + " " + two(second_ / 3600 % 24) + ":" +
             two(second_ / 60 % 60) + ":" + two(second_ % 60) + "\n";
    }
    const uint64_t shape = gen_() % 2000;
    const uint64_t thread = 100 + gen_() % 64;
    const double qt = static_cast<double>(gen_() % 5000) / 1e6;
    out += "# User@Host: app_" + std::to_string(thread % 4) + "[app_" + std::to_string(thread % 4) + "] @  [10.0.1." +
           std::to_string(thread % 16) + "]\n";
    out += "# Thread_id: " + std::to_string(thread) + "  Schema: shop_" + std::to_string(thread % 3) +
           "  QC_hit: No\n";
    out += "# Query_time: " + std::to_string(qt) + "  Lock_time: 0.000021  Rows_sent: " + std::to_string(shape % 20) +
           "  Rows_examined: " + std::to_string(shape % 900) + "\n";
    out += "# Rows_affected: 0  Bytes_sent: 98\n";
    out += "# Pages_accessed: 3  Pages_read: 0  Pages_prefetched: 0  Pages_updated: 0  Old_rows_read: 0\n";
    out += "# Pages_read_time: 0.0000  Engine_time: 0.0213\n";
    if (shape % 4 == 1) {
      out += "# Full_scan: No  Full_join: No  Tmp_table: No  Tmp_table_on_disk: No\n";
      out += "# Filesort: Yes  Filesort_on_disk: No  Merge_passes: 0  Priority_queue: No\n";
    }
    if (thread % 7 == 0 && entries_ % 50 == 0) out += "use `shop_" + std::to_string(thread % 3) + "`;\n";
    out += "SET timestamp=" + std::to_string(1731196800 + second_) + ";\n";
    out += statement(gen_, shape);
    out += failEvery_ != 0 && entries_ % failEvery_ == 0 ? kFailing : suffix_;
    out += ";\n";
  }

 private:
  static std::string two(uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }
  std::mt19937_64 gen_;
  std::string_view suffix_;
  uint64_t failEvery_ = 0;
  uint64_t second_ = 0;
  uint64_t entries_ = 0;
};

// A quote escaped with a backslash ('it\'s'), which reads open without
// backslash escapes.
constexpr std::string_view kEscapedQuotes = " -- 'it\\'s'\n AND 'it\\'s' <> ''";
// Names in UTF-8 that end in a character of two, three and four bytes
// right before their closing backquote, read so in every character set
// (most characters of three bytes are not: gbk reads their third byte as
// the lead of a character the backquote ends).
constexpr std::string_view kUtf8Names = "\n AND `caf\xc3\xa9` <> '' AND `\xe4\xb8\x80` <> `\xf0\x9f\x98\x80`";

// The lines of a log of about n bytes.
std::string makeLog(size_t n, uint64_t seed, std::string_view suffix = {}, uint64_t failEvery = 0) {
  std::string out;
  out.reserve(n + 4096);
  logWriter w(seed, suffix, failEvery);
  while (out.size() < n) w.Entry(out);
  return out;
}

// Hands the log's lines to the parser, without their line feeds.
void feed(parser::Parser& p, std::string_view log) {
  while (!log.empty()) {
    const size_t nl = log.find('\n');
    p.Line(log.substr(0, nl));
    log.remove_prefix(nl == std::string_view::npos ? log.size() : nl + 1);
  }
}

// Parser, digests and families, flushed on the log's seconds.
class pipeline {
 public:
  pipeline()
      : families_(settings(), clock_, nullptr, nullptr),
        parser_([this](std::shared_ptr<parser::QueryEvent> e) { add(*e); }) {}

  void Feed(std::string_view log) { feed(parser_, log); }
  uint64_t Entries() const { return entries_; }
  uint64_t Samples() const { return samples_; }

 private:
  static dbagent::MetricsSettings settings() {
    dbagent::MetricsSettings s;
    s.hostID = 1;
    return s;
  }
  void add(const parser::QueryEvent& e) {
    const int64_t s = duration_cast<seconds>(e.CompletionTimestamp().time_since_epoch()).count();
    if (s > lastSecond_) {
      if (lastSecond_ != 0 && families_.Flush(e.CompletionTimestamp())) ++samples_;
      // The minute ticks, on the log's clock here.
      if (s / 60 != lastSecond_ / 60) families_.MinuteTick(e.CompletionTimestamp());
      lastSecond_ = s;
    }
    families_.Add(e);
    ++entries_;
  }

  bw::clock::FakeClock clock_;
  dbagent::QueryFamilies families_;
  parser::Parser parser_;
  int64_t lastSecond_ = 0;
  uint64_t entries_ = 0;
  uint64_t samples_ = 0;
};

void BM_SlowLogPipeline(benchmark::State& state) {
  const std::string log = makeLog(32 << 20, 7);
  pipeline p;
  for (auto _ : state) p.Feed(log);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
  state.SetItemsProcessed(static_cast<int64_t>(p.Entries()));
  state.counters["samples"] = static_cast<double>(p.Samples());
  // Entries of one pass over the log: a change to the parser keeps it.
  state.counters["entries"] = static_cast<double>(p.Entries() / state.iterations());
}
BENCHMARK(BM_SlowLogPipeline)->Unit(benchmark::kMillisecond)->MinTime(3);

// The parser alone, for the share it takes.
void BM_SlowLogParseOnly(benchmark::State& state) {
  const std::string log = makeLog(32 << 20, 7);
  uint64_t events = 0;
  parser::Parser p([&events](std::shared_ptr<parser::QueryEvent>) { ++events; });
  for (auto _ : state) feed(p, log);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.counters["entries"] = static_cast<double>(events / state.iterations());
}
BENCHMARK(BM_SlowLogParseOnly)->Unit(benchmark::kMillisecond)->MinTime(3);

// The parser over a log whose every statement ends with suffix: entries,
// and those whose text the parser hid.
void parseHiding(benchmark::State& state, std::string_view suffix, uint64_t failEvery = 0) {
  const std::string log = makeLog(32 << 20, 7, suffix, failEvery);
  uint64_t events = 0, hidden = 0;
  for (auto _ : state) {
    // A parser per pass: the log's time goes back where it starts again,
    // which after an end the parser cannot tell is a literal's.
    parser::Parser p([&](std::shared_ptr<parser::QueryEvent> e) {
      ++events;
      hidden += e->TextIsCut() ? 1 : 0;
    });
    feed(p, log);
    p.Flush();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.counters["entries"] = static_cast<double>(events / state.iterations());
  state.counters["hidden"] = static_cast<double>(hidden / state.iterations());
}

// Every statement holds a quote escaped with a backslash: the end of each
// reads open in the reading without backslash escapes, so the parser
// cannot tell it from the next entry's start, and hides both texts.
void BM_SlowLogParseEscapedQuotes(benchmark::State& state) { parseHiding(state, kEscapedQuotes); }
BENCHMARK(BM_SlowLogParseEscapedQuotes)->Unit(benchmark::kMillisecond)->MinTime(3);

// Every statement holds names in UTF-8 whose last character (two, three or
// four bytes) stands right before the closing backquote: in no character
// set the server reads does such a byte take the backquote, so each entry
// keeps its text, and the reading that tells so is the price.
void BM_SlowLogParseUtf8Names(benchmark::State& state) { parseHiding(state, kUtf8Names); }
BENCHMARK(BM_SlowLogParseUtf8Names)->Unit(benchmark::kMillisecond)->MinTime(3);

// One statement in a hundred fails on an unescaped apostrophe: each counts,
// and so does every entry after it.
void BM_SlowLogParseFailingStatements(benchmark::State& state) { parseHiding(state, {}, 100); }
BENCHMARK(BM_SlowLogParseFailingStatements)->Unit(benchmark::kMillisecond)->MinTime(3);

// Memory in use after a log and after eight times as much: the log is made
// piece by piece, so only what the pipeline keeps stays.
void BM_SlowLogMemoryFlat(benchmark::State& state) {
  for (auto _ : state) {
    pipeline p;
    logWriter w(11);
    auto feedMB = [&](size_t mb) {
      std::string chunk;
      for (size_t i = 0; i < mb; ++i) {
        chunk.clear();
        while (chunk.size() < (1u << 20)) w.Entry(chunk);
        p.Feed(chunk);
      }
    };
    feedMB(64);
    const size_t at1 = mallinfo2().uordblks;
    feedMB(7 * 64);
    const size_t at8 = mallinfo2().uordblks;
    state.counters["heap_1x"] = static_cast<double>(at1);
    state.counters["heap_8x"] = static_cast<double>(at8);
    state.counters["log_mb"] = 8 * 64;
  }
}
BENCHMARK(BM_SlowLogMemoryFlat)->Unit(benchmark::kMillisecond)->Iterations(1);

struct nullQueries final : bw::api_client::QueriesService {
  bw::Result<bw::api_client::ApiResponse> BulkCreate(const std::vector<bw::api_client::Query>&) override {
    return bw::api_client::ApiResponse{200, "200 OK", {}};
  }
  bw::Result<bw::api_client::ApiResponse> AddSamples(const std::vector<bw::api_client::QuerySample>&) override {
    return bw::api_client::ApiResponse{200, "200 OK", {}};
  }
};

double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct pipelineRun {
  uint64_t flushes = 0;
};

// One run of the local capture over the file at path, to its end.
pipelineRun runAgentPipeline(const std::string& path) {
  namespace collectors = bw::bw_mysql_metrics::collectors;
  pipelineRun out;
  nullQueries api;
  bw::core::polytick::TickQueue digestTicks(1);
  auto digests = std::move(*bw::queries::NewDigestQueue(2000, 20000, 0, api, digestTicks, nullptr));
  bw::bw_mysql_metrics::collectors::testkit::DefaultFramework framework;
  bw::bw_mysql_metrics::AgentEnv env;
  env.fw = &framework.fw;
  env.hostID = 1;
  env.digestQueue = digests.get();
  env.clock = &bw::clock::Real();
  // What reads the agent's metric and sample queues: the aggregator sender
  // and the sample path, here only counting.
  std::thread metrics([&] {
    while (env.metricData.Receive()) ++out.flushes;
  });
  std::thread samples([&] {
    while (env.querySamples.Receive()) {
    }
  });
  {
    // Joined first, before what its tasks use.
    bw::metricagent::Tasks tasks(bw::clock::Real());
    env.tasks = &tasks;
    auto lines = std::make_shared<parser::LineQueue>(collectors::kSlowLogLineCapacity);
    auto done = collectors::startMonitoringSlowLog(env, lines, nullptr);
    auto file = collectors::SlowLogFile::Open(path);
    if (!file) std::abort();
    bw::chan::Signal never;
    std::thread reader([&] {
      (void)file->ReadLines(*lines, never);
      lines->Close();
    });
    // The feed's end waits until the digest queue has sent the log's new
    // digests, and its sender moves on ticks: tick it often, as a fast
    // aggregator of ticks would, so the wait is the sending and not the
    // end's time limit.
    std::thread ticking([&] {
      while (!done->WaitFor(milliseconds(5))) (void)digestTicks.TrySend(bw::clock::Real().Now());
    });
    done->Wait();
    ticking.join();
    reader.join();
  }
  env.metricData.Close();
  env.querySamples.Close();
  metrics.join();
  samples.join();
  digests->Close();
  digestTicks.Close();
  return out;
}

void BM_SlowLogAgentPipeline(benchmark::State& state) {
  const std::string path = "/tmp/bench_slowlog_" + std::to_string(::getpid()) + ".log";
  const std::string log = makeLog(64 << 20, 7);
  {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr || std::fwrite(log.data(), 1, log.size(), f) != log.size()) std::abort();
    std::fclose(f);
  }
  double cpu = 0, wall = 0;
  uint64_t flushes = 0;
  for (auto _ : state) {
    const double cpu0 = processCPUSeconds();
    const auto t0 = steady_clock::now();
    flushes = runAgentPipeline(path).flushes;
    const double w = duration<double>(steady_clock::now() - t0).count();
    cpu += processCPUSeconds() - cpu0;
    wall += w;
    state.SetIterationTime(w);
  }
  std::remove(path.c_str());
  const double mb = static_cast<double>(log.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
  state.counters["cpu_MBps"] = mb / cpu;
  state.counters["wall_MBps"] = mb / wall;
  state.counters["flushes"] = static_cast<double>(flushes);
}
BENCHMARK(BM_SlowLogAgentPipeline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
