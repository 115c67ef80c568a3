#pragma once
// A one-value text dump for log lines.
//
//   common::PrettyPrint(false, inst)
//     -> inv.Inst{Id: "db1", Tags: []inv.Tag{inv.Tag{Key: "env"}}}
//   common::PrettyPrint(true, inst)
//     -> inv.Inst{
//          Id: "db1",
//          Tags: []inv.Tag{
//            inv.Tag{
//              Key: "env"}}}
//
// What is dumped how:
//  - records (types described by DumpRecord, below): the type name, then the
//    fields in declaration order as "Name: value"; PrettyPrint writes a record
//    that has a String() member as its text form in double quotes instead
//    (line ends replaced by blanks in single-line mode), PrettyPrintRaw always
//    writes the fields;
//  - lists (std::vector, std::deque, std::list, std::set): "[]T{...}"; an
//    empty list, like an unset one, as "[]T(nil)";
//  - maps (std::map, std::unordered_map): "map[K]V{"key": value, ...}" with the
//    keys' texts in ascending byte order; an empty map as "map[K]V(nil)";
//  - references (std::optional, pointers, std::unique_ptr, std::shared_ptr):
//    "nil" when empty, else "&" and the value;
//  - literals: signed integers and floating point in decimal, unsigned
//    integers in hexadecimal ("0x1f"), booleans as true/false, texts in double
//    quotes with backslash escapes, enums as their integer, durations in their
//    text form ("1m20s"), time points in RFC 3339 UTC, fixed arrays as
//    "[N]T{a, b}" on one line, other types with a String() member as that text
//    in double quotes.
// In multi-line mode every nesting level indents by two more blanks (a
// reference counts as a level); closing braces follow the last element on
// its line.
//
// A record describes itself with a specialisation of DumpRecord, or with the
// members kDumpName and DumpFields:
//
//   template <>
//   struct bw::common::DumpRecord<inv::Inst> {
//     static constexpr std::string_view kName = "inv.Inst";   // component.Type
//     template <typename F>
//     static void Fields(const inv::Inst& v, F&& field) {
//       field("Id", v.Id);
//       field("Tags", v.Tags);
//     }
//   };
//
// Pure functions, for log lines only; safe from any thread.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bw::common {

// Not a record unless specialised (or given the members below).
template <typename T, typename = void>
struct DumpRecord {};

// A type may describe itself with
//   static constexpr std::string_view kDumpName = "comp.Type";
//   template <typename F> void DumpFields(F&& field) const;
template <typename T>
struct DumpRecord<T, std::void_t<decltype(T::kDumpName)>> {
  static constexpr std::string_view kName = T::kDumpName;
  template <typename F>
  static void Fields(const T& v, F&& field) {
    v.DumpFields(std::forward<F>(field));
  }
};

namespace internal {

template <typename T>
concept DumpIsRecord = requires { DumpRecord<T>::kName; };

template <typename T>
concept DumpHasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <typename T>
concept DumpIsText = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <typename T>
struct dumpList : std::false_type {};
template <typename T, typename A>
struct dumpList<std::vector<T, A>> : std::true_type {
  using Elem = T;
};
template <typename T, typename A>
struct dumpList<std::deque<T, A>> : std::true_type {
  using Elem = T;
};
template <typename T, typename A>
struct dumpList<std::list<T, A>> : std::true_type {
  using Elem = T;
};
template <typename T, typename C, typename A>
struct dumpList<std::set<T, C, A>> : std::true_type {
  using Elem = T;
};

template <typename T>
struct dumpMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct dumpMap<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Value = V;
};
template <typename K, typename V, typename H, typename E, typename A>
struct dumpMap<std::unordered_map<K, V, H, E, A>> : std::true_type {
  using Key = K;
  using Value = V;
};

template <typename T>
struct dumpRef : std::false_type {};
template <typename T>
struct dumpRef<std::optional<T>> : std::true_type {
  using Elem = T;
};
template <typename T>
struct dumpRef<T*> : std::true_type {
  using Elem = T;
};
template <typename T, typename D>
struct dumpRef<std::unique_ptr<T, D>> : std::true_type {
  using Elem = T;
};
template <typename T>
struct dumpRef<std::shared_ptr<T>> : std::true_type {
  using Elem = T;
};

template <typename T>
struct dumpArray : std::false_type {};
template <typename T, std::size_t N>
struct dumpArray<std::array<T, N>> : std::true_type {
  using Elem = T;
  static constexpr std::size_t kSize = N;
};

template <typename T>
struct dumpDuration : std::false_type {};
template <typename R, typename P>
struct dumpDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
struct dumpTimePoint : std::false_type {};
template <typename D>
struct dumpTimePoint<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

// Literal forms, in prettyprint.cc.
std::string dumpQuote(std::string_view s);
std::string dumpInt(std::int64_t v);
std::string dumpUint(std::uint64_t v);
std::string dumpFloat(double v);
std::string dumpDurationText(std::chrono::nanoseconds d);
std::string dumpTime(std::chrono::system_clock::time_point t);
// A record's text form, in double quotes; line ends become blanks in
// single-line mode.
std::string dumpTextForm(std::string text, bool multi);

template <typename T>
std::string dumpIntName() {
  return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
}

// The type's name as written in list, map and reference heads.
template <typename T>
std::string dumpTypeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (DumpIsRecord<U>) {
    return std::string(DumpRecord<U>::kName);
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (DumpIsText<U> || std::is_same_v<U, char>) {
    return "string";
  } else if constexpr (std::is_enum_v<U>) {
    return dumpIntName<std::underlying_type_t<U>>();
  } else if constexpr (std::is_integral_v<U>) {
    return dumpIntName<U>();
  } else if constexpr (std::is_floating_point_v<U>) {
    return sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (dumpDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (dumpTimePoint<U>::value) {
    return "time.Time";
  } else if constexpr (dumpRef<U>::value) {
    return "*" + dumpTypeName<typename dumpRef<U>::Elem>();
  } else if constexpr (dumpList<U>::value) {
    return "[]" + dumpTypeName<typename dumpList<U>::Elem>();
  } else if constexpr (dumpArray<U>::value) {
    return "[" + std::to_string(dumpArray<U>::kSize) + "]" + dumpTypeName<typename dumpArray<U>::Elem>();
  } else if constexpr (dumpMap<U>::value) {
    return "map[" + dumpTypeName<typename dumpMap<U>::Key>() + "]" + dumpTypeName<typename dumpMap<U>::Value>();
  } else {
    return "interface{}";
  }
}

// The literal form of a value that is not a record, list, map or reference.
template <typename T>
std::string dumpLiteral(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "nil";
  } else if constexpr (std::is_same_v<U, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    return dumpQuote(std::string_view(&v, 1));
  } else if constexpr (DumpIsText<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) return "nil";
    }
    return dumpQuote(std::string_view(v));
  } else if constexpr (std::is_enum_v<U>) {
    return dumpLiteral(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return dumpInt(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return dumpUint(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return dumpFloat(static_cast<double>(v));
  } else if constexpr (dumpDuration<U>::value) {
    return dumpDurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (dumpTimePoint<U>::value) {
    return dumpTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(v));
  } else if constexpr (DumpHasString<U>) {
    return dumpQuote(v.String());
  } else {
    static_assert(sizeof(U) == 0, "no dump form for this type: describe it with common::DumpRecord");
    return "";
  }
}

// The text of a map key.
template <typename K>
std::string dumpKeyText(const K& k) {
  if constexpr (DumpIsText<K>) {
    return std::string(std::string_view(k));
  } else if constexpr (DumpHasString<K>) {
    return k.String();
  } else {
    return dumpLiteral(k);
  }
}

struct dumpMode {
  bool multi;
  bool textForm;
};

template <typename T>
void prettyPrint(std::string& out, const dumpMode& mode, const std::string& outer, const T& v) {
  using U = std::remove_cv_t<T>;
  const std::string indent = mode.multi ? outer + "  " : outer;
  const std::string opener = mode.multi ? "{\n" + indent : std::string("{");
  const std::string sep = mode.multi ? ",\n" + indent : std::string(", ");

  if constexpr (DumpIsText<U>) {
    out += dumpLiteral(v);
  } else if constexpr (DumpIsRecord<U>) {
    out += DumpRecord<U>::kName;
    out += opener;
    if constexpr (DumpHasString<U>) {
      if (mode.textForm) {
        out += dumpTextForm(v.String(), mode.multi);
        out += '}';
        return;
      }
    }
    bool first = true;
    DumpRecord<U>::Fields(v, [&](std::string_view name, const auto& field) {
      if (!first) out += sep;
      first = false;
      out += name;
      out += ": ";
      prettyPrint(out, mode, indent, field);
    });
    out += '}';
  } else if constexpr (dumpList<U>::value) {
    out += "[]";
    out += dumpTypeName<typename dumpList<U>::Elem>();
    if (v.empty()) {
      out += "(nil)";
      return;
    }
    out += opener;
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += sep;
      first = false;
      prettyPrint(out, mode, indent, e);
    }
    out += '}';
  } else if constexpr (dumpMap<U>::value) {
    out += dumpTypeName<U>();
    if (v.empty()) {
      out += "(nil)";
      return;
    }
    out += opener;
    std::vector<std::pair<std::string, const typename dumpMap<U>::Value*>> entries;
    entries.reserve(v.size());
    for (const auto& [k, val] : v) entries.emplace_back(dumpKeyText(k), &val);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    bool first = true;
    for (const auto& [k, val] : entries) {
      if (!first) out += sep;
      first = false;
      out += '"';
      out += k;
      out += "\": ";
      prettyPrint(out, mode, indent, *val);
    }
    out += '}';
  } else if constexpr (dumpRef<U>::value) {
    if (!v) {
      out += "nil";
      return;
    }
    out += '&';
    prettyPrint(out, mode, indent, *v);
  } else if constexpr (dumpArray<U>::value) {
    // A fixed array is a literal: one line whatever the mode.
    out += dumpTypeName<U>();
    out += '{';
    const dumpMode flat{false, mode.textForm};
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ", ";
      prettyPrint(out, flat, std::string(), v[i]);
    }
    out += '}';
  } else {
    out += dumpLiteral(v);
  }
}

}  // namespace internal

// The dump of v, records written in their text form when they have one.
template <typename T>
std::string PrettyPrint(bool multiLine, const T& v) {
  std::string out;
  internal::prettyPrint(out, internal::dumpMode{multiLine, true}, std::string(), v);
  return out;
}

// The dump of v, records always written field by field.
template <typename T>
std::string PrettyPrintRaw(bool multiLine, const T& v) {
  std::string out;
  internal::prettyPrint(out, internal::dumpMode{multiLine, false}, std::string(), v);
  return out;
}

}  // namespace bw::common
