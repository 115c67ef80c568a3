#pragma once
// The entries a live MariaDB wrote to its slow log, told apart by knowing
// what each account sent: the test's own account of the log, against which
// the parser's events are checked. It walks the log entry by entry; where
// an account's statement is known, the entry's text is that statement
// whole (whatever lines it holds), so a header inside a literal is never
// taken for one. Statements of other accounts (the administrator's set-up)
// must be single lines.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bw-mysql-metrics/slowlog/parser/parser.h"
#include "text/linecut/line_cut.h"

namespace bw::bw_mysql_metrics::slowlog::parser::written {

struct Entry {
  std::string user;
  std::string text;  // without the final ';'
  std::string database;
  int64_t time = 0;     // the last "# Time: " line, read as UTC (as the parser reads it)
  int64_t started = 0;  // its SET line's Unix time: the session's clock
  int64_t queryMicros = 0;
  int64_t lockMicros = 0;
  uint64_t rowsSent = 0;
  uint64_t rowsExamined = 0;
};

struct Log {
  std::vector<Entry> entries;
  std::string error;  // where the walk lost the server's layout
};

// A statement as the server logs it: the trailing ';' and white space go.
inline std::string AsLogged(std::string sql) {
  while (!sql.empty() && (sql.back() == ';' || sql.back() == ' ' || sql.back() == '\n' || sql.back() == '\t')) {
    sql.pop_back();
  }
  return sql;
}

namespace internal {

inline int64_t micros(std::string_view field) {
  const size_t dot = field.find('.');
  std::string whole(field.substr(0, dot)), frac(dot == std::string_view::npos ? "" : field.substr(dot + 1));
  frac.resize(6, '0');
  return std::stoll(whole) * 1000000 + std::stoll(frac.substr(0, 6));
}

// The word after key in line, up to two spaces or the line's end.
inline std::string field(std::string_view line, std::string_view key) {
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + key.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return std::string(rest.substr(0, rest.find("  ")));
}

inline int64_t headerTime(std::string_view line) {
  std::tm tm{};
  int y = 0, mo = 0, d = 0;
  const std::string s(line.substr(8));
  if (std::sscanf(s.c_str(), "%2d%2d%2d %d:%d:%d", &y, &mo, &d, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) return -1;
  tm.tm_year = y + 100;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace internal

// sent: each account's statements in the order it sent them, as logged.
inline Log Walk(std::string_view log, const std::map<std::string, std::vector<std::string>>& sent) {
  Log out;
  std::map<std::string, size_t> next;
  size_t pos = 0;
  auto line = [&] { return log.substr(pos, log.find('\n', pos) - pos); };
  auto skip = [&] {
    const size_t nl = log.find('\n', pos);
    pos = nl == std::string_view::npos ? log.size() : nl + 1;
  };
  auto fail = [&](const std::string& why) {
    out.error = why + " at offset " + std::to_string(pos) + ": " + std::string(line().substr(0, 120));
    return out;
  };
  while (pos < log.size() && !line().starts_with("# ")) skip();  // the start-up banner
  int64_t time = 0;
  while (pos < log.size()) {
    if (line().starts_with("# Time: ")) {
      time = internal::headerTime(line());
      skip();
      continue;
    }
    if (!line().starts_with("# User@Host: ")) return fail("no entry starts");
    Entry e;
    e.time = time;
    e.user = std::string(line().substr(13, line().find('[') - 13));
    for (skip(); pos < log.size() && line().starts_with("# "); skip()) {
      const std::string_view l = line();
      if (l.starts_with("# Thread_id: ")) e.database = internal::field(l.substr(0, l.find("  QC_hit:")), "Schema:");
      if (!l.starts_with("# Query_time: ")) continue;
      e.queryMicros = internal::micros(internal::field(l, "Query_time:"));
      e.lockMicros = internal::micros(internal::field(l, "Lock_time:"));
      e.rowsSent = std::stoull(internal::field(l, "Rows_sent:"));
      e.rowsExamined = std::stoull(internal::field(l, "Rows_examined:"));
    }
    for (; pos < log.size() && line().ends_with(";"); skip()) {
      if (line().starts_with("SET timestamp=")) {
        e.started = std::stoll(std::string(line().substr(14)));
      } else if (!line().starts_with("use ")) {
        break;
      }
    }
    const auto known = sent.find(e.user);
    if (known == sent.end()) {
      while (pos < log.size() && !line().ends_with(";")) skip();
      e.text = std::string(line().substr(0, line().size() - 1));
      skip();
    } else {
      size_t& n = next[e.user];
      if (n >= known->second.size()) return fail("more entries than statements of " + e.user);
      const std::string& want = known->second[n++];
      if (log.substr(pos, want.size() + 2) != want + ";\n") return fail("not the next statement of " + e.user);
      e.text = want;
      pos += want.size() + 2;
    }
    out.entries.push_back(std::move(e));
  }
  for (const auto& [user, statements] : sent) {
    if (next[user] != statements.size()) return fail("statements of " + user + " not logged");
  }
  return out;
}

// Hands the log's lines to the parser as the file reader does: a line
// longer than the reader's bound cut there, without its line feed and a
// carriage return before it, empty lines left out.
inline void ReadAsTheFileReaderDoes(std::string_view log, Parser& p) {
  text::linecut::Cutter cutter;
  while (!log.empty()) {
    const size_t nl = log.find('\n');
    std::string_view line = cutter.Fit(log.substr(0, nl));
    log.remove_prefix(nl == std::string_view::npos ? log.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) p.Line(line);
  }
  p.Flush();
}

// How often what stands in text.
inline size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Waits (boundedly) until the statement's entry is in the log after from
// (the server writes it after its reply); returns where the statement
// starts, or npos.
inline size_t WaitLogged(const std::string& path, const std::string& sql, size_t from) {
  using namespace std::chrono;
  const std::string line = "\n" + sql + ";\n";
  for (const auto until = steady_clock::now() + seconds(20); steady_clock::now() < until;
       std::this_thread::sleep_for(milliseconds(10))) {
    const size_t at = ReadFile(path).find(line, from);
    if (at != std::string::npos) return at + 1;
  }
  return std::string::npos;
}

}  // namespace bw::bw_mysql_metrics::slowlog::parser::written
