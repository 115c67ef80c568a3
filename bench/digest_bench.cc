// SQL digests: cost per statement on typical OLTP traffic and on worst cases.
//
// Targets (Release build, one core):
//  - typical statements of 50-300 bytes (point and range selects, IN lists,
//    multi-row inserts, updates, commits, comments with tags): at least
//    1 million digests per second, and at most 3x the time of copying and
//    lower-casing the same bytes, both measured in the same run
//    (BM_DigestVsCopy/0 reports both and their ratio, of the means and of
//    the fastest passes; BM_DigestVsCopy/1 the same for the shortest
//    statements, where the fixed cost of a call dominates);
//  - no heap allocation per call beyond the tag, table-name and position
//    lists (allocs_per_op; the statements with tags allocate for their tags);
//  - statements with backslashes in their literals (BM_DigestEscaped): the
//    look for secret words costs little beside the digest (Arg 0); the rare
//    ones whose literals are replaced first (Arg 1) are reported;
//  - statements with a byte at which a session may read them apart from
//    the digest ('!', executable comments, '?', a double quote after a
//    backslash; BM_DigestMarked): the look for the places costs little
//    beside the digest (Arg 0); those with a secret word, some of them read
//    apart, are reported (Arg 1);
//  - the look for the words that mark a text as one that may carry a secret
//    (BM_SecretWords), asked of every sample, comment tag and query-log
//    line: on statements that hold none, so every byte is read, its rate
//    beside that of copying and lower-casing the same bytes
//    (BM_CopyLowerOLTP), and on statements that assign values and name
//    tables and columns ending in AUTH, whose names it asks whether they
//    hold a credential (Arg 2);
//  - worst cases, reported as time per digest: a 63 KB text with thousands
//    of distinct groups, one with thousands of nested sub-queries, and one
//    whose literals a backslash moves in a text that names a password, all
//    digested without a length limit (the EXPLAIN path).
//
// Run: build-release/bench/bench_digest [--benchmark_filter=...]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alloc_count.h"
#include "core/digest/mysql/mysql.h"
#include "core/digest/options.h"
#include "core/ident/ident.h"
#include "core/sqltext/secrets.h"

namespace {

namespace digest = bw::core::digest;

const std::vector<std::string>& oltp() {
  static const std::vector<std::string> q = {
      "/*bwopts=sampleexplain*/ SELECT c FROM sbtest1 WHERE id=4975",
      "SELECT c FROM sbtest1 WHERE id BETWEEN 5025 AND 5124 /* app=inventory */",
      "SELECT DISTINCT c FROM sbtest1 WHERE id BETWEEN 4990 AND 5089 ORDER BY c",
      "SELECT SUM(k) FROM sbtest3 WHERE id BETWEEN 5042 AND 5141",
      "UPDATE sbtest1 SET k=k+1 WHERE id=5012",
      "UPDATE sbtest7 SET c='38723188219-69178917436-93828426829-81216432211' WHERE id=4998",
      "DELETE FROM sbtest1 WHERE id=5002",
      "INSERT INTO sbtest1 (id, k, c, pad) VALUES (5002, 4988, '11296224380-38474543380-05224537811', "
      "'98221335843-13622566316-72185357296')",
      "INSERT INTO orders (customer_id, status, total, created_at) VALUES (1, 'new', 19.99, '2024-01-01 10:00:00'), "
      "(2, 'new', 5.00, '2024-01-01 10:00:01'), (3, 'paid', 120.50, '2024-01-01 10:00:02')",
      "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id WHERE o.status IN "
      "('new','paid','shipped') AND o.created_at > '2024-01-01' LIMIT 50",
      "SELECT * FROM users WHERE email = 'alice@example.com' AND deleted_at IS NULL",
      "COMMIT",
      "BEGIN",
      "/* app=checkout user:7 request_id=9f8e7d */ SELECT id, price FROM products WHERE sku IN (1001, 1002, 1003, "
      "1004, 1005, 1006)",
      "SELECT id FROM sessions WHERE token = 'a1b2c3d4e5f60718293a4b5c6d7e8f90' FOR UPDATE",
      "INSERT INTO audit_log (user_id, action, payload) VALUES (42, 'login', '{\"ip\":\"10.0.0.1\"}') ON DUPLICATE "
      "KEY UPDATE action = VALUES(action)",
      "UPDATE accounts SET balance = balance - 100.50, updated_at = NOW() WHERE id = 77 AND balance >= 100.50",
      "SELECT COUNT(*) FROM events WHERE tenant_id = 3 AND ts BETWEEN 1700000000 AND 1700003600",
      "select `id`, `name` from `tbl_users_2023` where `id` in (17, 18, 19) and `status` <> 'gone'",
      "SELECT p.*, (SELECT COUNT(*) FROM reviews r WHERE r.product_id = p.id) AS n FROM products p WHERE p.id = 9",
  };
  return q;
}

// The shortest statements: their digest time is almost all the fixed cost
// of a call (set-up, result, verb).
const std::vector<std::string>& tiny() {
  static const std::vector<std::string> q = {"COMMIT", "BEGIN", "ROLLBACK", "SELECT 1"};
  return q;
}

std::size_t totalBytes(const std::vector<std::string>& qs) {
  std::size_t n = 0;
  for (const auto& q : qs) n += q.size();
  return n;
}

// Digests each statement of qs once; the text buffer is reused between
// calls, as a caller that keeps one scratch string would.
inline void digestAll(const std::vector<std::string>& qs, std::string& scratch, bool withID) {
  for (const auto& q : qs) {
    scratch.assign(q);
    digest::DigestResult r = digest::mysql::Digest(std::move(scratch));
    if (withID) benchmark::DoNotOptimize(bw::core::ident::IDFromBytes(r.Digest));
    benchmark::DoNotOptimize(r.Digest.data());
    scratch = std::move(r.Digest);
  }
}

inline void copyLowerAll(const std::vector<std::string>& qs, std::string& scratch) {
  for (const auto& q : qs) {
    scratch.assign(q);
    for (char& c : scratch) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    }
    benchmark::DoNotOptimize(scratch.data());
  }
}

void setup() {
  static bool once = [] {
    digest::SetMaxDigestLength(digest::kMaxDigestLengthOptionDefault);
    return true;
  }();
  (void)once;
}

void BM_DigestOLTP(benchmark::State& state) {
  setup();
  const bool withID = state.range(0) != 0;
  const auto& qs = oltp();
  std::string scratch;
  scratch.reserve(512);
  digestAll(qs, scratch, withID);
  const std::uint64_t allocs0 = bw::bench::Allocations();
  for (auto _ : state) digestAll(qs, scratch, withID);
  const double n = static_cast<double>(state.iterations() * qs.size());
  state.counters["allocs_per_op"] = benchmark::Counter(static_cast<double>(bw::bench::Allocations() - allocs0) / n);
  state.counters["digests_per_sec"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalBytes(qs)));
  state.SetLabel(withID ? "digest + MD5 identifier" : "digest only");
}
BENCHMARK(BM_DigestOLTP)->Arg(0)->Arg(1);

void BM_CopyLowerOLTP(benchmark::State& state) {
  const auto& qs = oltp();
  std::string scratch;
  scratch.reserve(512);
  for (auto _ : state) copyLowerAll(qs, scratch);
  const double n = static_cast<double>(state.iterations() * qs.size());
  state.counters["copies_per_sec"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalBytes(qs)));
}
BENCHMARK(BM_CopyLowerOLTP);

// Session and schema statements that assign values, and name columns and
// tables ending in AUTH, none of which holds a credential: the look reads
// each to its end and asks the names it meets whether a value is assigned.
const std::vector<std::string>& assignments() {
  static const std::vector<std::string> q = {
      "SET NAMES utf8mb4",
      "SET autocommit=1",
      "SET SESSION transaction_isolation = 'READ-COMMITTED', sql_mode = 'STRICT_TRANS_TABLES'",
      "SET @last_id := 4711, @retries = 0",
      "SELECT u.id, a.method FROM users u JOIN user_auth a ON a.user_id = u.id WHERE u.email = 'a@b.c'",
      "UPDATE user_auth SET failed_logins = failed_logins + 1, auth_method = 'otp' WHERE user_id = 4711",
      "SET GLOBAL secure_auth = 1",
  };
  return q;
}

// The OLTP statements that hold no secret word, one by one (Arg 0) and
// joined into one text of 1 MiB (Arg 1), and the statements above (Arg 2):
// the look reads each to its end.
void BM_SecretWords(benchmark::State& state) {
  static const auto [texts, bytes] = [] {
    std::vector<std::string> q;
    for (const std::string& s : oltp()) {
      if (s.find("token") == std::string::npos) q.push_back(s);
    }
    std::string joined;
    while (joined.size() < (1u << 20)) {
      for (const std::string& s : q) (joined += s) += ";\n";
    }
    return std::pair{q, std::vector<std::string>{joined}};
  }();
  const auto& qs = state.range(0) == 2 ? assignments() : state.range(0) != 0 ? bytes : texts;
  for (auto _ : state) {
    for (const std::string& q : qs) benchmark::DoNotOptimize(bw::core::sqltext::MayCarrySecrets(q));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalBytes(qs)));
  const char* const labels[] = {"OLTP statements", "one text of 1 MiB", "assignments and AUTH names"};
  state.SetLabel(labels[state.range(0)]);
}
BENCHMARK(BM_SecretWords)->Arg(0)->Arg(1)->Arg(2);

// Statements with backslashes in their literals. Every digest of such a text
// also looks for the words that can introduce a secret; the ones with such a
// word (Arg 1), whose literals lie elsewhere without backslash escapes, are
// read twice more and digested with those literals replaced.
const std::vector<std::string>& escaped(bool secret) {
  static const std::vector<std::string> plain = {
      R"(INSERT INTO comments (post_id, author, body) VALUES (17, 'O\'Brien', 'it\'s a \"test\"\n'))",
      R"(UPDATE profiles SET bio = 'line one\nline two', name = 'D\'Arcy' WHERE id = 42)",
      R"(SELECT id FROM docs WHERE path LIKE 'C:\\data\\%' AND owner = 'x')",
      R"(INSERT INTO t (a, b) VALUES ('a\\', 1), ('b\'c', 2))",
  };
  static const std::vector<std::string> withWord = {
      R"(INSERT INTO users (name, password_hash) VALUES ('O\'Brien', 'x'))",
      R"(UPDATE users SET password = 'a\', b = 'pw' WHERE id = 5)",
      R"(CREATE USER a IDENTIFIED BY 'x\', b IDENTIFIED BY 'pw')",
      R"(SELECT id FROM users WHERE name = 'D\'Arcy' AND pwd = SHA2('x', 256))",
  };
  return secret ? withWord : plain;
}

// Digests the statements of one of the sets below (Arg 1: those with a
// secret word) again and again, at their rate.
void digestSet(benchmark::State& state, const std::vector<std::string>& qs) {
  setup();
  std::string scratch;
  scratch.reserve(512);
  digestAll(qs, scratch, false);
  for (auto _ : state) digestAll(qs, scratch, false);
  const double n = static_cast<double>(state.iterations() * qs.size());
  state.counters["digests_per_sec"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalBytes(qs)));
  state.SetLabel(state.range(0) != 0 ? "with a secret word" : "without a secret word");
}

void BM_DigestEscaped(benchmark::State& state) { digestSet(state, escaped(state.range(0) != 0)); }
BENCHMARK(BM_DigestEscaped)->Arg(0)->Arg(1);

// Statements that hold a byte at which a session's reading may part from
// the digest's (a '!', an executable comment, a '?', a double quote after
// a backslash). Without a secret word (Arg 0) they cost a look for the
// places; with one (Arg 1), the ones some reading reads apart (the
// ANSI_QUOTES statement, the MySQL-only version) are digested with the
// literals and comments of every reading replaced, the others as they are.
const std::vector<std::string>& marked(bool secret) {
  static const std::vector<std::string> plain = {
      "SELECT id FROM orders WHERE status != 'gone' AND total <> 0 LIMIT 10",
      "SELECT /*!40001 SQL_NO_CACHE */ id, name FROM customers WHERE id = 17",
      "UPDATE stock SET qty = ? WHERE sku = ? AND warehouse = ?",
      R"(SELECT note FROM notes WHERE title = "chapter \"one\"" AND id = 3)",
  };
  static const std::vector<std::string> withWord = {
      "SELECT id FROM users WHERE password != 'x' AND id = 5",
      "SELECT /*!40001 SQL_NO_CACHE */ id, password FROM users WHERE id = 17",
      R"(UPDATE t AS "a\" SET note = 'x' /* " it's a note: password = 'pw' */, password = 'pw' WHERE id = 1)",
      "SELECT 1 /*!50701 ' */, 'pw' AS password",
  };
  return secret ? withWord : plain;
}

void BM_DigestMarked(benchmark::State& state) { digestSet(state, marked(state.range(0) != 0)); }
BENCHMARK(BM_DigestMarked)->Arg(0)->Arg(1);

// Both loops in one run, alternating, timed separately: the ratio is the
// second target. Arg 1 runs the shortest statements instead, which shows
// the fixed cost of a call.
void BM_DigestVsCopy(benchmark::State& state) {
  setup();
  const auto& qs = state.range(0) != 0 ? tiny() : oltp();
  std::string scratch;
  scratch.reserve(512);
  using Clock = std::chrono::steady_clock;
  Clock::duration tDigest{}, tCopy{};
  Clock::duration minDigest = Clock::duration::max(), minCopy = Clock::duration::max();
  constexpr int kRounds = 200;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int k = 0; k < kRounds; ++k) digestAll(qs, scratch, false);
    auto t1 = Clock::now();
    for (int k = 0; k < kRounds; ++k) copyLowerAll(qs, scratch);
    auto t2 = Clock::now();
    tDigest += t1 - t0;
    tCopy += t2 - t1;
    minDigest = std::min(minDigest, t1 - t0);
    minCopy = std::min(minCopy, t2 - t1);
  }
  const double perPass = kRounds * static_cast<double>(qs.size());
  const double n = static_cast<double>(state.iterations()) * perPass;
  const double dns = std::chrono::duration<double, std::nano>(tDigest).count() / n;
  const double cns = std::chrono::duration<double, std::nano>(tCopy).count() / n;
  state.counters["digest_ns"] = dns;
  state.counters["copy_lower_ns"] = cns;
  state.counters["ratio"] = dns / cns;
  state.counters["digests_per_sec"] = 1e9 / dns;
  // The fastest pass of each: on a shared machine the means carry whatever
  // else ran meanwhile, the minima show what the code itself costs.
  const double dmin = std::chrono::duration<double, std::nano>(minDigest).count() / perPass;
  const double cmin = std::chrono::duration<double, std::nano>(minCopy).count() / perPass;
  state.counters["ratio_of_fastest"] = dmin / cmin;
  state.SetLabel(state.range(0) != 0 ? "shortest statements" : "OLTP statements");
}
BENCHMARK(BM_DigestVsCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

constexpr std::size_t kSampleMax = 63488;  // the longest sample text

std::string letters(std::size_t k) {
  std::string s;
  do {
    s.push_back(static_cast<char>('a' + k % 26));
    k /= 26;
  } while (k > 0);
  return s;
}

// A 63 KB text of distinct groups (no digits, so no two normalise alike).
std::string distinctGroups(bool small) {
  std::string q = "SELECT * FROM t WHERE ";
  for (std::size_t k = 0;; ++k) {
    std::string g = small ? "f(" + letters(k) + ")" : "(col_" + letters(k) + " = 1 AND other_column = 'x')";
    std::string sep = k == 0 ? "" : small ? ", " : " OR ";
    if (q.size() + sep.size() + g.size() > kSampleMax) break;
    q += sep + g;
  }
  return q;
}

// A 63 KB text of nested sub-queries; with blanks after '(' every level's
// nested digest moves left when it is copied into place.
std::string deepNesting(bool blanks) {
  const std::string open = blanks ? "( SELECT a, " : "(SELECT ";
  std::size_t levels = (kSampleMax - 10) / (open.size() + 1);
  std::string q = "SELECT ";
  for (std::size_t k = 0; k < levels; ++k) q += open;
  q += "1";
  q.append(levels, ')');
  return q;
}

void worstCase(benchmark::State& state, const std::string& text, bool limited) {
  setup();
  std::string scratch;
  std::size_t digestLen = 0;
  for (auto _ : state) {
    scratch.assign(text);
    digest::DigestResult r = limited ? digest::mysql::Digest(std::move(scratch))
                                     : digest::mysql::TweakedDigest(std::move(scratch), digest::kNoLengthLimit,
                                                                    digest::SqlDigestFlags());
    digestLen = r.Digest.size();
    benchmark::DoNotOptimize(r.Digest.data());
    scratch = std::move(r.Digest);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["digest_bytes"] = static_cast<double>(digestLen);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WorstDistinctGroups(benchmark::State& state) {
  static const std::string small = distinctGroups(true), large = distinctGroups(false);
  worstCase(state, state.range(0) ? small : large, state.range(1) != 0);
  state.SetLabel(std::string(state.range(0) ? "f(x) groups" : "(a = 1 AND b = 'x') groups") +
                 (state.range(1) ? ", max 2048" : ", no length limit"));
}
BENCHMARK(BM_WorstDistinctGroups)->Args({0, 0})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);

void BM_WorstDeepNesting(benchmark::State& state) {
  static const std::string tight = deepNesting(false), loose = deepNesting(true);
  worstCase(state, state.range(0) ? loose : tight, state.range(1) != 0);
  state.SetLabel(std::string(state.range(0) ? "( SELECT a, ... levels" : "(SELECT ... levels") +
                 (state.range(1) ? ", max 2048" : ", no length limit"));
}
BENCHMARK(BM_WorstDeepNesting)->Args({0, 0})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);

// A 63 KB text that names a password and holds backslashes that move its
// literals: both readings of every literal, then the digest of the text
// with them replaced.
std::string escapedSecrets() {
  std::string q = "INSERT INTO users (name, password) VALUES ";
  for (std::size_t k = 0;; ++k) {
    std::string g = std::string(k == 0 ? "" : ", ") + "('" + letters(k) + R"(\'s', 'x\', 'pw'))";
    if (q.size() + g.size() > kSampleMax) break;
    q += g;
  }
  return q;
}

void BM_WorstEscapedSecrets(benchmark::State& state) {
  static const std::string text = escapedSecrets();
  worstCase(state, text, state.range(0) != 0);
  state.SetLabel(state.range(0) ? "max 2048" : "no length limit");
}
BENCHMARK(BM_WorstEscapedSecrets)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
