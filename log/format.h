#pragma once
// Building message texts from typed values: the plain, line and formatted
// (printf-style) forms used by the logging entry points.
//
// Values are modelled with three families, which is all the joining rules
// need:
//  - texts: std::string, std::string_view, const char* (a null pointer reads
//    "(null)"), char arrays and a single char;
//  - numbers: bool, signed and unsigned integers (also signed/unsigned char),
//    floating point, and enums without a ToString;
//  - other values, rendered by their own text form: bw::Error (its text),
//    std::exception (what()), std::chrono durations (text::FormatDuration,
//    "1m20s"), types with a `String()` member, and types (enums included)
//    with a `ToString(value)` function found by argument-dependent lookup.
// Any other type, including non-char pointers, does not compile.
//
// An Arg refers to the caller's value and renders it only when the text is
// built, so a line that is filtered out costs no formatting. An Arg must not
// outlive the call it was made for.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "errors/errors.h"
#include "text/duration.h"

namespace bw::log {

enum class ArgKind : std::uint8_t { kText, kInt, kUint, kFloat, kBool, kOther };

namespace internal {

template <typename T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <typename T>
concept HasToString = requires(const T& v) {
  { ToString(v) } -> std::convertible_to<std::string>;
};

template <typename T>
concept IsDuration = requires { typename T::rep; typename T::period; } &&
                     std::is_convertible_v<T, std::chrono::nanoseconds>;

template <typename T>
constexpr bool isCharPointer() {
  using D = std::decay_t<T>;
  return std::is_pointer_v<D> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<D>>, char>;
}

}  // namespace internal

class Arg;

template <typename T>
concept Loggable =
    !std::is_same_v<std::remove_cvref_t<T>, Arg> &&
    (internal::isCharPointer<T>() ||
     (!std::is_pointer_v<std::decay_t<T>> && std::is_convertible_v<const T&, std::string_view>) ||
     std::is_same_v<std::remove_cv_t<T>, char> || std::is_same_v<std::remove_cv_t<T>, bool> ||
     std::is_same_v<std::remove_cv_t<T>, signed char> || std::is_same_v<std::remove_cv_t<T>, unsigned char> ||
     std::is_same_v<std::remove_cv_t<T>, short> || std::is_same_v<std::remove_cv_t<T>, unsigned short> ||
     std::is_same_v<std::remove_cv_t<T>, int> || std::is_same_v<std::remove_cv_t<T>, unsigned> ||
     std::is_same_v<std::remove_cv_t<T>, long> || std::is_same_v<std::remove_cv_t<T>, unsigned long> ||
     std::is_same_v<std::remove_cv_t<T>, long long> || std::is_same_v<std::remove_cv_t<T>, unsigned long long> ||
     std::is_floating_point_v<T> || std::is_enum_v<T> || std::is_same_v<std::remove_cv_t<T>, Error> ||
     std::is_base_of_v<std::exception, T> || internal::IsDuration<T> || internal::HasStringMethod<T> ||
     internal::HasToString<T>);

class Arg {
 public:
  template <typename T>
    requires Loggable<T>
  Arg(const T& v) {  // NOLINT: implicit on purpose, call sites pass plain values
    init(v);
  }
  Arg(const Arg&) = default;
  Arg& operator=(const Arg&) = default;

  ArgKind Kind() const { return kind_; }
  bool IsText() const { return kind_ == ArgKind::kText; }
  // A short name of the value's family for %T and malformed-format texts:
  // "string", "bool", "int", "uint", "float64", "error", "duration", "value".
  std::string_view TypeName() const { return type_; }
  // Whether integer verbs (%d, %x, ...) apply; true for integers and enums.
  bool HasInt() const { return has_int_; }
  bool Signed() const { return kind_ == ArgKind::kInt || (kind_ == ArgKind::kOther && signed_); }
  std::int64_t Int() const { return i_; }
  std::uint64_t Uint() const { return u_; }
  double Float() const { return f_; }
  bool Bool() const { return b_; }
  std::string_view Text() const { return text_; }

  // Appends the value's default text form (the %v form).
  void AppendTo(std::string& out) const;

 private:
  using Render = void (*)(const void*, std::string&);

  template <typename T>
  void init(const T& v);
  template <typename I>
  void setInt(I v);

  ArgKind kind_ = ArgKind::kOther;
  bool has_int_ = false;
  bool signed_ = false;
  bool b_ = false;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  std::string_view text_;
  std::string_view type_ = "value";
  const void* obj_ = nullptr;
  Render render_ = nullptr;
};

template <typename I>
void Arg::setInt(I v) {
  has_int_ = true;
  if constexpr (std::is_signed_v<I>) {
    signed_ = true;
    i_ = static_cast<std::int64_t>(v);
    u_ = static_cast<std::uint64_t>(i_);
  } else {
    u_ = static_cast<std::uint64_t>(v);
    i_ = static_cast<std::int64_t>(u_);
  }
}

template <typename T>
void Arg::init(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (internal::isCharPointer<T>()) {
    const char* p = v;
    kind_ = ArgKind::kText;
    type_ = "string";
    text_ = p != nullptr ? std::string_view(p) : std::string_view("(null)");
  } else if constexpr (std::is_same_v<U, char>) {
    kind_ = ArgKind::kText;
    type_ = "string";
    text_ = std::string_view(&v, 1);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    kind_ = ArgKind::kText;
    type_ = "string";
    text_ = std::string_view(v);
  } else if constexpr (std::is_same_v<U, bool>) {
    kind_ = ArgKind::kBool;
    type_ = "bool";
    b_ = v;
  } else if constexpr (std::is_enum_v<U>) {
    setInt(static_cast<std::underlying_type_t<U>>(v));
    if constexpr (internal::HasToString<U>) {
      kind_ = ArgKind::kOther;
      type_ = "value";
      obj_ = &v;
      render_ = [](const void* p, std::string& out) { out += ToString(*static_cast<const U*>(p)); };
    } else {
      kind_ = signed_ ? ArgKind::kInt : ArgKind::kUint;
      type_ = signed_ ? "int" : "uint";
    }
  } else if constexpr (std::is_integral_v<U>) {
    setInt(v);
    kind_ = signed_ ? ArgKind::kInt : ArgKind::kUint;
    type_ = signed_ ? "int" : "uint";
  } else if constexpr (std::is_floating_point_v<U>) {
    kind_ = ArgKind::kFloat;
    type_ = "float64";
    f_ = static_cast<double>(v);
  } else if constexpr (std::is_same_v<U, Error>) {
    type_ = "error";
    render_ = [](const void* p, std::string& out) { out += static_cast<const Error*>(p)->Text(); };
    obj_ = &v;
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    type_ = "error";
    obj_ = &v;
    render_ = [](const void* p, std::string& out) { out += static_cast<const U*>(p)->what(); };
  } else if constexpr (internal::IsDuration<U>) {
    type_ = "duration";
    obj_ = &v;
    render_ = [](const void* p, std::string& out) {
      out += text::FormatDuration(std::chrono::nanoseconds(*static_cast<const U*>(p)));
    };
  } else if constexpr (internal::HasStringMethod<U>) {
    obj_ = &v;
    render_ = [](const void* p, std::string& out) { out += static_cast<const U*>(p)->String(); };
  } else {
    obj_ = &v;
    render_ = [](const void* p, std::string& out) { out += ToString(*static_cast<const U*>(p)); };
  }
}

// Plain form: the default text forms joined, with one blank between two
// neighbouring values only when neither of them is a text.
//   Sprint("a", "b") == "ab", Sprint(1, 2) == "1 2", Sprint("n=", 1) == "n=1"
std::string Sprint(std::span<const Arg> args);

// Line form: the default text forms with one blank between every two values,
// then a line break.
std::string Sprintln(std::span<const Arg> args);

// Formatted form: the format with its placeholders replaced. Placeholders are
// %[flags][width][.precision]verb; flags "-+# 0", width and precision as
// digits or "*" (taken from an integer argument). Verbs:
//   %v  default form of any value     %T  TypeName()
//   %s  text or other value           %q  double-quoted with escapes (%+q: ASCII only)
//   %d %b %o %x %X  integers (%x/%X of a text or other value: hex of its bytes)
//   %e %E %f %F %g %G  floating point (%f/%e default precision 6; %g shortest)
//   %t  bool                          %%  a percent sign
// A verb that does not fit its value writes "%!verb(type=value)"; a missing
// value "%!verb(MISSING)"; values left over "%!(EXTRA type=value, ...)"; a
// format ending in "%" writes "%!(NOVERB)".
std::string Sprintf(std::string_view format, std::span<const Arg> args);

template <typename... A>
std::string Sprint(const A&... a) {
  const std::array<Arg, sizeof...(A)> args{Arg(a)...};
  return Sprint(std::span<const Arg>(args));
}

template <typename... A>
std::string Sprintln(const A&... a) {
  const std::array<Arg, sizeof...(A)> args{Arg(a)...};
  return Sprintln(std::span<const Arg>(args));
}

template <typename... A>
std::string Sprintf(std::string_view format, const A&... a) {
  const std::array<Arg, sizeof...(A)> args{Arg(a)...};
  return Sprintf(format, std::span<const Arg>(args));
}

}  // namespace bw::log
