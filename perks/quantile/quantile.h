#pragma once
// Targeted streaming quantile estimator.
//
// A Stream keeps a compressed summary of every value inserted so far and
// answers "which value lies at quantile q" for the quantiles it was made for:
// the answer's rank is within epsilon * n of q * n (n = values inserted),
// give or take two ranks of rounding; input in strictly descending order
// can cost up to about a quarter more. Other quantiles get an answer without
// any bound. The summary stays small for values in random order; a long run
// of descending values makes it grow with n.
//
// Values are first appended to a buffer of at most 500 entries, which grows
// with use (a stream that sees a few values a second holds room for a few);
// the 500th insertion sorts the buffer, merges it into the summary and
// compresses the summary.
// While nothing has been merged yet, Query answers exactly from the buffer.
// All arithmetic follows a fixed order of floating-point operations, so two
// streams fed the same values in the same order (with the same Query calls
// in between) hold bit-identical summaries and give identical answers.
//
// Thread safety: none. A stream is a plain value owned by one task.

#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace bw::perks::quantile {

// One summary entry.
struct Sample {
  double Value = 0;  // an observed value
  double Width = 0;  // observations this entry stands for (1 when fresh)
  double Delta = 0;  // rank uncertainty of the entry

  friend bool operator==(const Sample&, const Sample&) = default;
};

// A list of entries, ascending by Value once sorted.
class Samples : public std::vector<Sample> {
 public:
  using std::vector<Sample>::vector;

  std::size_t Len() const { return size(); }
  bool Less(std::size_t i, std::size_t j) const { return (*this)[i].Value < (*this)[j].Value; }
  void Swap(std::size_t i, std::size_t j) { std::swap((*this)[i], (*this)[j]); }
};

// JSON forms: every field is written as a quoted decimal string under its
// own name, e.g. {"Value":"0.25","Width":"1","Delta":"0"}; a list is a JSON
// array of such objects. Infinities are written as "+Inf" / "-Inf".
std::string ToJSON(const Sample& s);
std::string ToJSON(const Samples& s);

class Stream {
 public:
  static constexpr std::size_t kBufferCap = 500;
  static constexpr double kDefaultEpsilon = 0.01;

  // targets: the quantiles to keep accurate, each in the open interval (0, 1);
  // throws std::invalid_argument otherwise (a caller bug). Prefer NewTargeted.
  explicit Stream(std::vector<double> targets);
  // Not copyable (a stream is owned by one family); movable.
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  Stream(Stream&&) = default;
  Stream& operator=(Stream&&) = default;

  // Records one observation. NaN has no rank and is ignored.
  void Insert(double v);

  // The estimated value at quantile q; 0 for a stream without observations.
  // q is clamped to [0, 1] (NaN counts as 0). While nothing has been merged,
  // the answer is the buffered value of rank max(1, trunc(count * q)).
  // Otherwise buffered values are merged into the summary, which is then
  // compressed, before it is read.
  double Query(double q);

  // Asks for the memory the next Insert writes to be fetched into cache, so
  // a caller holding many streams can overlap that wait with other work.
  void PrefetchNext() const { __builtin_prefetch(b_.data() + b_.size(), 1); }

  // Forgets all observations; the buffer keeps the room it grew to.
  void Reset();

  // Changes the error bound used by later merges, compressions and queries.
  // eps must be finite and not negative; throws std::invalid_argument
  // otherwise (a caller bug).
  void SetEpsilon(double eps);
  double Epsilon() const { return epsilon_; }

  // Inspection: the merged summary (the buffer not included), the total width
  // merged into it, and the number of buffered observations.
  const Samples& Summary() const { return l_; }
  double SummaryWidth() const { return n_; }
  std::size_t Buffered() const { return b_.size(); }

 private:
  double invariant(double r) const;
  void grow();
  void flush();
  void merge();
  void compress();
  double querySummary(double q) const;

  // Insertion buffer: at most kBufferCap values. Fresh values all have
  // width 1 and delta 0, so only the value is kept: a third of the memory
  // per stream, and a cheaper sort. First, with sorted_, because every
  // insertion touches them: in a family the counters and these share cache
  // lines.
  std::vector<double> b_;
  bool sorted_ = true;
  // The summary.
  double epsilon_ = kDefaultEpsilon;
  double n_ = 0;  // total width merged into l_
  Samples l_;     // ascending by Value
  std::vector<double> targets_;
  Samples scratch_;  // merge output, reused to avoid reallocation
};

// A new empty stream with epsilon 0.01, accurate at the given quantiles
// (each in (0, 1), e.g. NewTargeted(0.99)).
std::unique_ptr<Stream> NewTargeted(std::vector<double> quantiles);

template <std::convertible_to<double>... Q>
std::unique_ptr<Stream> NewTargeted(Q... quantiles) {
  return NewTargeted(std::vector<double>{static_cast<double>(quantiles)...});
}

}  // namespace bw::perks::quantile
