#include <algorithm>
#include <optional>

#include "bw-mysql-metrics/innodbstatus/scan_internal.h"
#include "bw-mysql-metrics/innodbstatus/sections_internal.h"

namespace bw::bw_mysql_metrics::innodbstatus {

namespace {

// The sections InnoDB writes after the transaction list, in its order.
constexpr std::string_view kTailTitles[] = {
    kFileIoTitle,     "INSERT BUFFER AND ADAPTIVE HASH INDEX", kLogTitle,
    kBufferPoolTitle, "INDIVIDUAL BUFFER POOL INFO",         kRowOperationsTitle,
};

bool allOf(std::string_view s, char c) {
  return std::all_of(s.begin(), s.end(), [c](char x) { return x == c; });
}

bool isUpper(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// A header: a line of dashes, an upper-case title, and a line of the same
// length that begins with '-' or '='.
bool headerAt(const std::vector<std::string_view>& lines, size_t i) {
  if (i + 2 >= lines.size()) return false;
  const std::string_view open = lines[i];
  const std::string_view close = lines[i + 2];
  return open.starts_with("---") && allOf(open, '-') && isUpper(lines[i + 1]) && close.size() == open.size() &&
         (close[0] == '-' || close[0] == '=');
}

// The length of the run of '-' that ends s.
size_t trailingDashes(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '-') ++n;
  return n;
}

bool statementSection(std::string_view title) {
  return title == kForeignKeyTitle || title == kDeadlockTitle || title == kTransactionsTitle;
}

class Finder {
 public:
  explicit Finder(const std::vector<std::string_view>& lines) : lines_(lines), closing_(lines.size() - 3) {
    for (size_t i = 3; i + 2 < closing_; ++i) {
      if (headerAt(lines, i)) heads_.push_back(i);
    }
    tail_ = tailStart();
  }

  std::vector<SectionSpan> Find() {
    // From the start up to the first section that may hold statements.
    std::optional<size_t> open, middle;
    for (size_t h = nextHead(3, tail_); h < tail_; h = nextHead(h + 3, tail_)) {
      if (open) add(*open, h);
      open = h;
      if (statementSection(title(h))) {
        middle = h;
        break;
      }
    }
    // The sections that may hold statements, each up to where the next
    // begins.
    for (std::optional<size_t> cur = middle; cur;) {
      const std::string_view title = lines_[*cur + 1];
      std::optional<size_t> next;
      if (title == kForeignKeyTitle) {
        next = foreignKeyEnd(*cur + 3);
      } else if (title == kDeadlockTitle) {
        next = deadlockEnd(*cur + 3);
      }
      add(*cur, next.value_or(tail_));
      open.reset();
      cur = next;
    }
    if (open) add(*open, tail_);
    // From the tail on every header is InnoDB's; the closing lines end the
    // last section.
    open.reset();
    for (size_t h = nextHead(tail_, closing_); h < closing_; h = nextHead(h + 3, closing_)) {
      if (open) add(*open, h);
      open = h;
    }
    if (open) add(*open, closing_);
    return std::move(out_);
  }

 private:
  std::string_view title(size_t header) const { return lines_[header + 1]; }

  void add(size_t header, size_t next) { out_.push_back({title(header), header + 3, next}); }

  // The first header at line from or after it whose three lines end before
  // line limit; limit when there is none.
  size_t nextHead(size_t from, size_t limit) const {
    const auto it = std::lower_bound(heads_.begin(), heads_.end(), from);
    return it != heads_.end() && *it + 2 < limit ? *it : limit;
  }

  // No statement comes after the transaction list: the last FILE I/O
  // header is InnoDB's. A text without one: the known titles in their
  // order, back from the end.
  size_t tailStart() const {
    for (auto it = heads_.rbegin(); it != heads_.rend(); ++it) {
      if (title(*it) == kFileIoTitle) return *it;
    }
    size_t start = closing_;
    size_t rank = std::size(kTailTitles);
    for (auto it = heads_.rbegin(); it != heads_.rend(); ++it) {
      if (*it + 3 > start) continue;
      const auto at = std::find(std::begin(kTailTitles), std::end(kTailTitles), title(*it));
      const auto r = static_cast<size_t>(at - std::begin(kTailTitles));
      if (r >= rank) break;
      rank = r;
      start = *it;
    }
    return start;
  }

  // The headers from line from on, before the tail, with one of the titles.
  template <typename Pred>
  std::vector<size_t> candidates(size_t from, Pred titled) const {
    std::vector<size_t> out;
    for (size_t h : heads_) {
      if (h >= from && h + 2 < tail_ && titled(title(h))) out.push_back(h);
    }
    return out;
  }

  Lines region(size_t from) const { return Lines(lines_).subspan(from, tail_ - from); }

  // The foreign-key section's end, its lines starting at body. Before its
  // thread line every line is InnoDB's; after the statement, InnoDB's
  // message and what it writes after it.
  std::optional<size_t> foreignKeyEnd(size_t body) const {
    const std::vector<size_t> next = candidates(body, [](std::string_view t) {
      return t == kDeadlockTitle || t == kTransactionsTitle;
    });
    auto firstFrom = [&next](size_t from) -> std::optional<size_t> {
      auto it = std::find_if(next.begin(), next.end(), [from](size_t h) { return h >= from; });
      return it == next.end() ? std::nullopt : std::optional<size_t>(*it);
    };
    const Lines lines = region(body);
    const ForeignKeyStatement fk = foreignKeyStatement(lines, next.empty() ? lines.size() : next.front() - body);
    if (!fk.thread) return firstFrom(body);
    if (fk.message) return firstFrom(body + fk.otherMessage.value_or(*fk.message) + 1);
    // No message: the statement's end is unknown, so a header is taken
    // only past the server's bound, failing that the first.
    const std::string_view thread = lines[*fk.thread];
    for (size_t h : next) {
      if (h > body + *fk.thread && !mayBeStatementOf(thread, lines_[h], true)) return h;
    }
    return firstFrom(body + *fk.thread + 1);
  }

  // The deadlock section's end, its lines starting at body: the first
  // TRANSACTIONS header outside the deadlock's statements and the
  // transaction list's, failing that the first.
  std::optional<size_t> deadlockEnd(size_t body) const {
    const std::vector<size_t> next = candidates(body, [](std::string_view t) { return t == kTransactionsTitle; });
    if (next.empty()) return std::nullopt;
    const Lines lines = region(body);
    std::vector<bool> deadlock(lines.size());
    for (const DeadlockStatement& s : deadlockStatements(lines)) {
      std::fill(deadlock.begin() + static_cast<std::ptrdiff_t>(s.begin),
                deadlock.begin() + static_cast<std::ptrdiff_t>(s.reach), true);
    }
    // A deadlock statement's lines open no window of the list's.
    std::vector<bool> statement = transactionListStatements(lines, deadlock);
    for (size_t k = 0; k < lines.size(); ++k) statement[k] = statement[k] || deadlock[k];
    for (size_t h : next) {
      if (!statement[h - body] && !statement[h + 1 - body] && !statement[h + 2 - body]) return h;
    }
    return next.front();
  }

  const std::vector<std::string_view>& lines_;
  const size_t closing_;
  std::vector<size_t> heads_;  // every header that ends before the closing lines
  size_t tail_ = 0;
  std::vector<SectionSpan> out_;
};

}  // namespace

std::vector<std::string_view> statusLines(std::string_view text) {
  std::vector<std::string_view> raw;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (std::string_view line = trimWhite(text.substr(start, end - start)); !line.empty()) raw.push_back(line);
    start = end + 1;
  }
  // A header is a dash line, an upper-case title and a closing line of the
  // dash line's length. The dash line is put back on a line of its own when
  // it ends a line of other text and the two lines after it match.
  std::vector<std::string_view> lines;
  lines.reserve(raw.size());
  for (size_t k = 0; k < raw.size(); ++k) {
    const std::string_view line = raw[k];
    const size_t dashes = trailingDashes(line);
    if (dashes >= 3 && dashes < line.size() && k + 2 < raw.size() && isUpper(raw[k + 1]) &&
        raw[k + 2].size() == dashes && (raw[k + 2][0] == '-' || raw[k + 2][0] == '=')) {
      lines.push_back(trimWhite(line.substr(0, line.size() - dashes)));
      lines.push_back(line.substr(line.size() - dashes));
    } else {
      lines.push_back(line);
    }
  }
  return lines;
}

std::vector<SectionSpan> findSections(const std::vector<std::string_view>& lines) {
  if (lines.size() < 6) return {};
  return Finder(lines).Find();
}

}  // namespace bw::bw_mysql_metrics::innodbstatus
