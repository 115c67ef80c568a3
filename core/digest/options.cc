/*
 * Holds the process-wide digest settings in atomics so digests can read them without a lock. The
 * length is clamped on write, the two tag delimiters share one 16-bit atomic so a reader sees both
 * from a single write, and each verb's column expression is compiled, published through an atomic
 * pointer, and owned by g_keep for the rest of the process.
 */
#include "core/digest/options.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include <re2/re2.h>

namespace bw::core::digest {
namespace {

std::atomic<std::int64_t> g_max_length{kMaxDigestLengthCeiling};

std::atomic<const re2::RE2*> g_select{nullptr};
std::atomic<const re2::RE2*> g_update{nullptr};
std::atomic<const re2::RE2*> g_insert{nullptr};

// Digests read the expressions without a lock, so an expression that was
// replaced is kept until the process ends; configuration sets them a handful
// of times at most.
std::mutex g_keep_mu;
std::deque<std::unique_ptr<re2::RE2>> g_keep;  // guarded by g_keep_mu

// An unknown verb yields null, which SetColumnStripRegexp turns into an "unsupported verb"
// failure.
std::atomic<const re2::RE2*>* slotFor(std::string_view verb) {
  if (verb == "insert") return &g_insert;
  if (verb == "select") return &g_select;
  if (verb == "update") return &g_update;
  return nullptr;
}

}  // namespace

void SetMaxDigestLength(std::int64_t n) {
  // For example, -1 or 3000000000 become the ceiling, while 0 is kept and empties every digest.
  if (n < 0 || n > kMaxDigestLengthCeiling) n = kMaxDigestLengthCeiling;
  g_max_length.store(n, std::memory_order_release);
}

std::int64_t MaxDigestLength() { return g_max_length.load(std::memory_order_acquire); }

Status delimitersFlag::Set(std::string_view value) {
  if (value.size() > 2) return Fail("too many delimiters provided");
  // Missing bytes become blanks, so "=" packs '=' and ' ', and "" packs two blanks.
  char nv = value.size() > 0 ? value[0] : ' ';
  char td = value.size() > 1 ? value[1] : ' ';
  packed_.store(pack(nv, td));
  return Ok();
}

std::string delimitersFlag::String() const { return std::string{NameValue(), Tag()}; }

delimitersFlag& TagDelimiters() {
  static delimitersFlag flag;
  return flag;
}

Status SetColumnStripRegexp(std::string_view expression, std::initializer_list<std::string_view> verbs) {
  const std::initializer_list<std::string_view> all = {"insert", "select", "update"};
  // An empty list means all three verbs; a failure returns at once, leaving earlier verbs already
  // set.
  for (std::string_view verb : verbs.size() == 0 ? all : verbs) {
    auto* slot = slotFor(verb);
    if (slot == nullptr) return Fail("unsupported verb: " + std::string(verb));
    if (expression.empty()) {
      slot->store(nullptr, std::memory_order_release);
      continue;
    }
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(re2::StringPiece(expression.data(), expression.size()), opts);
    if (!re->ok()) {
      // A bad expression clears the slot before failing, so the verb's old expression stops
      // applying.
      slot->store(nullptr, std::memory_order_release);
      return Fail(re->error());
    }
    std::lock_guard<std::mutex> lock(g_keep_mu);
    // Moving the unique_ptr into g_keep keeps the object's address, so the published pointer stays
    // valid.
    slot->store(re.get(), std::memory_order_release);
    g_keep.push_back(std::move(re));
  }
  return Ok();
}

const re2::RE2* SelectColumnRegexp() { return g_select.load(std::memory_order_acquire); }
const re2::RE2* UpdateColumnRegexp() { return g_update.load(std::memory_order_acquire); }
const re2::RE2* InsertColumnRegexp() { return g_insert.load(std::memory_order_acquire); }

}  // namespace bw::core::digest
