#pragma once
// Option values: the typed holders behind every registered option. A value
// is set from text (failing with its own error) and has a text form. A text
// that a value rejects never changes it: the option keeps what it held.
//
// Values bind to variables owned by the caller; the variable must outlive the
// option set. Used by the start-up task only (no locking).

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors/errors.h"
#include "text/duration.h"

namespace bw::config {

// The errors of the built-in kinds, as the option messages print them.
inline constexpr errors::Sentinel kErrParse{"parse error"};
inline constexpr errors::Sentinel kErrRange{"value out of range"};
inline constexpr errors::Sentinel kErrEmptyList{"empty list"};
inline constexpr errors::Sentinel kErrNotAllowed{"value not allowed"};

class Value {
 public:
  virtual ~Value() = default;
  // Sets the value from text; on failure the value is unchanged.
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Bool-like values take no argument on the command line ("-x" means true).
  virtual bool IsBoolFlag() const { return false; }
};

// Text parsers of the built-in kinds. Integers: optional sign (signed kinds
// only), then decimal, hexadecimal after 0x/0X, or octal after a leading 0.
// Floats: decimal or exponent notation, optionally signed (no inf, nan or hex).
Result<bool> ParseBool(std::string_view s);
Result<int64_t> ParseInt(std::string_view s);
Result<uint64_t> ParseUint(std::string_view s);
Result<double> ParseFloat(std::string_view s);

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

// Any integer variable (int, int64_t, unsigned, uint64_t, ...); a text whose
// number does not fit the variable's type fails with kErrRange.
template <std::integral T>
class IntValue final : public Value {
 public:
  explicit IntValue(T* p) : p_(p) {}
  Status Set(std::string_view text) override {
    if constexpr (std::is_signed_v<T>) {
      auto v = ParseInt(text);
      if (!v) return Fail(v.error());
      if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) return Fail(kErrRange);
      *p_ = static_cast<T>(*v);
    } else {
      auto v = ParseUint(text);
      if (!v) return Fail(v.error());
      if (*v > std::numeric_limits<T>::max()) return Fail(kErrRange);
      *p_ = static_cast<T>(*v);
    }
    return Ok();
  }
  std::string String() const override { return std::to_string(*p_); }

 private:
  T* p_;
};

// An enumeration bound as its underlying integer kind.
template <typename E>
  requires std::is_enum_v<E>
class EnumIntValue final : public Value {
 public:
  using U = std::underlying_type_t<E>;
  explicit EnumIntValue(E* p) : p_(p) {}
  Status Set(std::string_view text) override {
    U u = static_cast<U>(*p_);
    IntValue<U> iv(&u);
    if (auto st = iv.Set(text); !st) return st;
    *p_ = static_cast<E>(u);
    return Ok();
  }
  std::string String() const override { return std::to_string(static_cast<U>(*p_)); }

 private:
  E* p_;
};

class Float64Value final : public Value {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  Status Set(std::string_view text) override;
  // Shortest text that reads back the same; exponent form below 1e-4 and
  // from 1e+06 on.
  std::string String() const override;

 private:
  double* p_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(text::Duration* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  text::Duration* p_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override {
    p_->assign(text);
    return Ok();
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

// A list of texts given as one comma-separated text. Setting splits at every
// "," and drops empty pieces (blanks are kept: "a, b" holds "a" and " b").
// A text without pieces fails with kErrEmptyList and leaves the list as it was.
class StringSlice final : public Value {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items(items) {}
  explicit StringSlice(std::vector<std::string> items) : items(std::move(items)) {}

  Status Set(std::string_view text) override;
  std::string String() const override;  // joined with ","

  std::vector<std::string> items;
};

// One choice among a fixed set of texts. The default is itself allowed and is
// the initial choice. A text outside the set fails with kErrNotAllowed and
// keeps the choice.
class StringChoose final : public Value {
 public:
  StringChoose(std::string def, std::vector<std::string> others);

  Status Set(std::string_view text) override;
  std::string String() const override { return choice_; }
  const std::string& Choice() const { return choice_; }
  const std::vector<std::string>& Allowed() const { return allowed_; }

 private:
  std::vector<std::string> allowed_;
  std::string choice_;
};

// Makes a choice record: the default and the other allowed texts.
StringChoose NewStringChoose(std::string def, std::vector<std::string> others);

}  // namespace bw::config
