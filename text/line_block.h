#pragma once
// Whole lines packed into one buffer, so that many lines cross a queue in
// one hand-over instead of one wake-up each.
//
//   text::LineBlock block;
//   if (!block.Fits(line)) { queue.Send(std::move(block)); block = {}; }
//   block.Add(line);
//   ...
//   block.ForEach([](std::string_view line) { ... });
//
// Each line is kept followed by '\n', so an empty line (a discontinuity to
// the slow-log parser) survives as one. A block holds at most
// kLineBlockBytes unless a single line is longer: Fits refuses a line that
// would take a non-empty block past the bound, so a queue of n blocks holds
// at most n * max(kLineBlockBytes, longest line + 1) bytes.
//
// Threads: a plain value; one task at a time.

#include <cstddef>
#include <string>
#include <string_view>

namespace bw::text {

inline constexpr size_t kLineBlockBytes = 64 * 1024;

class LineBlock {
 public:
  // line must not hold '\n'.
  void Add(std::string_view line) {
    text_.append(line);
    text_.push_back('\n');
    ++lines_;
  }
  // Whether line can be added within the bound (always, to an empty block).
  bool Fits(std::string_view line) const { return lines_ == 0 || text_.size() + line.size() + 1 <= kLineBlockBytes; }
  bool Empty() const { return lines_ == 0; }
  // The source has no more lines for now after this block (a download
  // found the log's end): what waits only for lines already sent may go.
  // A block so marked crosses the queue even without lines.
  void MarkIdle() { idle_ = true; }
  bool Idle() const { return idle_; }
  size_t Lines() const { return lines_; }
  // The bytes held: the lines and one '\n' each.
  size_t Bytes() const { return text_.size(); }

  // Calls f(std::string_view line) for every line, in order.
  template <class F>
  void ForEach(F&& f) const {
    std::string_view rest = text_;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      f(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
  }

 private:
  std::string text_;
  size_t lines_ = 0;
  bool idle_ = false;
};

}  // namespace bw::text
