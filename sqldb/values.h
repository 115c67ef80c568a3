#pragma once
// Values going into statements (arguments) and coming out of rows.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "errors/errors.h"

namespace bw::sqldb {

// DATE, DATETIME and TIMESTAMP values, read as UTC. The zero date
// "0000-00-00" reads as 0001-01-01 00:00:00.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// One statement argument.
class Value {
 public:
  using Variant = std::variant<std::nullptr_t, int64_t, uint64_t, double, bool, std::string, Time>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}  // NOLINT: implicit on purpose
  Value(bool b) : v_(b) {}                // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}  // NOLINT
  Value(double d) : v_(d) {}                    // NOLINT
  Value(std::string s) : v_(std::move(s)) {}    // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(Time t) : v_(t) {}                           // NOLINT
  template <typename T>
  Value(const std::optional<T>& o) : v_(nullptr) {  // NOLINT
    if (o) *this = Value(*o);
  }

  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

// name as an identifier in backquotes, every backquote inside doubled.
std::string QuoteIdentifier(std::string_view name);

// Whether text is a plain decimal number ("-12", "3.5"), safe to send as it is.
bool IsNumberLiteral(std::string_view text);

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" as a Time.
Result<Time> ParseTime(std::string_view text);
// "YYYY-MM-DD HH:MM:SS[.ffffff]" (fraction only when non-zero).
std::string FormatTime(Time t);

// Appends s escaped for the inside of a single-quoted literal.
using Escaper = std::function<void(std::string& out, std::string_view s)>;

// The statement with every "?" outside quotes, backquotes and comments
// replaced by its argument in SQL form (strings through escape). Fails when
// the numbers of placeholders and arguments differ, or for a NaN or an
// infinite number.
Result<std::string> Interpolate(std::string_view sql, std::span<const Value> args, const Escaper& escape);

}  // namespace bw::sqldb
