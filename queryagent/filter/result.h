#pragma once
// The outcome of the sample filter chain so far: a small set of bits.

#include <cstdint>
#include <string>

namespace bw::queryagent::filter {

class Result {
 public:
  static constexpr uint8_t kDrop = 0x01;         // discard the event; ends the chain
  static constexpr uint8_t kSample = 0x02;       // send a sample of this event
  static constexpr uint8_t kImportant = 0x04;    // long-running or failed: longer text allowed
  static constexpr uint8_t kAudit = 0x08;        // with kImportant: the audited budget
  static constexpr uint8_t kRateLimited = 0x10;  // kSample was withdrawn by a rate limit
  static constexpr uint8_t kUnimportant = 0x20;  // empty text, or 0 or 1 microsecond

  constexpr Result() = default;
  constexpr explicit Result(uint8_t bits) : bits_(bits) {}

  constexpr uint8_t Bits() const { return bits_; }
  constexpr Result With(uint8_t bits) const { return Result(bits_ | bits); }
  constexpr Result Without(uint8_t bits) const { return Result(bits_ & ~bits); }

  constexpr bool Drop() const { return bits_ & kDrop; }
  constexpr bool Sample() const { return bits_ & kSample; }
  constexpr bool Important() const { return bits_ & kImportant; }
  constexpr bool RateLimited() const { return bits_ & kRateLimited; }
  // Both kImportant and kAudit.
  constexpr bool Audit() const { return (bits_ & (kImportant | kAudit)) == (kImportant | kAudit); }
  // kUnimportant without kImportant.
  constexpr bool Unimportant() const { return (bits_ & (kUnimportant | kImportant)) == kUnimportant; }

  // "[PASSTHROUGH]" for no bit, else the names of the tests that hold, in the
  // order DROP, SAMPLE, IMPORTANT, UNIMPORTANT, AUDIT, RATELIMITED, joined
  // by "|" inside brackets: 0x06 is "[SAMPLE|IMPORTANT]", 0x08 alone "[]".
  std::string String() const;

  friend constexpr bool operator==(Result, Result) = default;

 private:
  uint8_t bits_ = 0;
};

}  // namespace bw::queryagent::filter
