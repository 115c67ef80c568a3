/*
 * Writes and reads the JSON forms of the records. Each record has one compile-time table of key,
 * member pointer and form. writeRecord walks that table through JSONWriter, and readRecord walks
 * the same table over a parsed nlohmann ordered_json value. JSONWriter places commas by a stack of
 * per-container flags and escapes strings, replacing invalid UTF-8 with U+FFFD. RawJSON values are
 * parsed and written again through the same writer. FromJSON reads the first JSON value into a
 * fresh object and assigns it to the caller only when every field read succeeds.
 */
#include "api-client/records_json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>
#include <type_traits>

#include "api-client/records_internal.h"
#include "text/number.h"
#include "text/utf8.h"

namespace bw::api_client {

using Json = nlohmann::ordered_json;

// The one place outside RawJSON that can set its text, so each RawJSON made here comes from
// writeJson's output.
struct rawJSONAccess {
  static RawJSON Make(std::string text) {
    RawJSON r;
    r.text_ = std::move(text);
    return r;
  }
};

namespace {

// Raw values are re-written recursively; input nested deeper than this is
// refused instead of risking the stack.
constexpr int kMaxRawDepth = 256;

// ---------------------------------------------------------------------------
// Field tables. Each record's JSON form is described once, in field order;
// writing and reading both walk the same table, so a key can't drift between
// the two directions.

enum class Form {
  kPlain,      // always written
  kOmitEmpty,  // left out when empty
  kDecimal,    // unsigned 64-bit as a JSON string of decimal digits
  kBase64,     // optional bytes as a base64 JSON string, null when absent
};

// The form is a template parameter, not a member, so writeField and readField choose the decimal,
// base64 or omit handling at compile time.
template <typename R, typename M, Form kForm>
struct Field {
  const char* key;
  M R::*member;
};

// The form comes first so a call can name it and leave R and M to be deduced from the member
// pointer, as in F<kOmit>("category", &Event::Category).
template <Form kForm = Form::kPlain, typename R, typename M>
constexpr Field<R, M, kForm> F(const char* key, M R::*member) {
  return {key, member};
}
constexpr Form kOmit = Form::kOmitEmpty;
constexpr Form kDec = Form::kDecimal;
constexpr Form kB64 = Form::kBase64;

template <typename R>
struct Table;

template <>
struct Table<Event> {
  static constexpr auto fields = std::make_tuple(
      F("start", &Event::Start), F("uuid", &Event::UUID), F("host", &Event::Host),
      F("type", &Event::Type), F<kOmit>("category", &Event::Category), F("group", &Event::Group),
      F("metric", &Event::Metric), F("duration", &Event::Duration), F("level", &Event::Level),
      F("score", &Event::Score), F<kDec>("digest", &Event::Digest), F("message", &Event::Message),
      F("meta", &Event::Meta), F<kOmit>("action", &Event::Action), F<kOmit>("alert", &Event::Alert),
      F<kOmit>("internal", &Event::Internal), F<kOmit>("resolved", &Event::Resolved));
};

template <>
struct Table<QuerySample> {
  using S = QuerySample;
  static constexpr auto fields = std::make_tuple(
      F<kDec>("query", &S::Query), F("db", &S::Database), F("user", &S::User),
      F("origin", &S::Origin), F("applicationName", &S::ApplicationName), F("host", &S::Host),
      F("ts", &S::Ts), F("latency", &S::Latency), F<kB64>("text", &S::Text),
      F("truncated", &S::Truncated), F<kOmit>("sampleerror", &S::SampleError),
      F<kOmit>("samplewarnings", &S::SampleWarnings), F<kOmit>("plan", &S::Plan),
      F("FailedRules", &S::FailedRules), F<kOmit>("explainError", &S::ExplainError),
      F<kOmit>("connectionId", &S::ConnectionId), F<kOmit>("textEmptyReason", &S::TextEmptyReason));
};

template <>
struct Table<ExplainError> {
  static constexpr auto fields =
      std::make_tuple(F("code", &ExplainError::Code), F("codeStr", &ExplainError::CodeStr),
                      F("message", &ExplainError::Message));
};

template <>
struct Table<RuleResult> {
  static constexpr auto fields =
      std::make_tuple(F("id", &RuleResult::Id), F<kOmit>("message", &RuleResult::Message));
};

template <>
struct Table<Query> {
  static constexpr auto fields =
      std::make_tuple(F<kDec>("id", &Query::Id), F("created", &Query::Created),
                      F("type", &Query::Type), F("digest", &Query::Digest));
};

template <>
struct Table<AgentStatus> {
  using S = AgentStatus;
  static constexpr auto fields =
      std::make_tuple(F("pid", &S::Pid), F("version", &S::Version), F("started", &S::Started),
                      F("sha", &S::Sha), F("ts", &S::Ts), F("tasks", &S::Tasks));
};

template <>
struct Table<AgentTaskStatus> {
  using S = AgentTaskStatus;
  static constexpr auto fields = std::make_tuple(F("name", &S::Name), F("status", &S::Status),
                                                 F("event", &S::Event), F("ts", &S::Ts));
};

template <>
struct Table<AgentFeature> {
  using S = AgentFeature;
  static constexpr auto fields =
      std::make_tuple(F("name", &S::Name), F("description", &S::Description), F("state", &S::State),
                      F("severity", &S::Severity), F("extra", &S::StateExtra),
                      F<kOmit>("attributes", &S::Attributes), F("ts", &S::Ts));
};

template <>
struct Table<Assert> {
  using S = Assert;
  static constexpr auto fields = std::make_tuple(
      F("id", &S::ID), F("host", &S::Host), F("assertType", &S::AssertType),
      F("checkTs", &S::CheckTs), F("lastSeen", &S::LastSeen), F("passed", &S::Passed),
      F("suppressed", &S::Suppressed), F("userSuppressed", &S::UserSuppressed),
      F("condition", &S::Condition), F("message", &S::Message), F("severity", &S::Severity),
      F<kOmit>("objectsID", &S::ObjectsID), F<kOmit>("objects", &S::Objects));
};

template <>
struct Table<Host> {
  using S = Host;
  static constexpr auto fields = std::make_tuple(
      F("id", &S::ID), F("uuid", &S::UUID), F("created", &S::Created), F("updated", &S::Updated),
      F("deleted", &S::Deleted), F("lastSeen", &S::LastSeen), F("parent", &S::Parent),
      F("cluster", &S::Cluster), F("name", &S::Name), F("bindings", &S::Bindings),
      F("type", &S::Type), F("description", &S::Description), F("status", &S::Status),
      F("tags", &S::Tags), F("os", &S::Os), F("arch", &S::Arch), F<kOmit>("options", &S::Options),
      F<kOmit>("credentials", &S::Credentials), F("discovered", &S::Discovered));
};

template <>
struct Table<hostList> {
  static constexpr auto fields = std::make_tuple(F("data", &hostList::Data));
};

template <>
struct Table<TagsPayload> {
  static constexpr auto fields = std::make_tuple(F("additions", &TagsPayload::Additions),
                                                 F("removals", &TagsPayload::Removals));
};

template <>
struct Table<Tag> {
  static constexpr auto fields = std::make_tuple(F("key", &Tag::Key), F("value", &Tag::Value));
};

template <>
struct Table<ConfigData> {
  static constexpr auto fields = std::make_tuple(F("Elems", &ConfigData::Elems));
};

template <>
struct Table<ConfigElem> {
  static constexpr auto fields =
      std::make_tuple(F("value", &ConfigElem::Value), F<kOmit>("source", &ConfigElem::Source),
                      F<kOmit>("sensitive", &ConfigElem::Sensitive));
};

// A type is a Record when it has a Table specialisation; readValue and writeRecord use this to
// route records to the table walk.
template <typename T>
concept Record = requires {
  Table<T>::fields;
};

// ---------------------------------------------------------------------------
// Writing.

template <typename T>
bool isEmpty(const T& v) {
  // Numbers and bools are empty at their zero value, so an Alert of 0 or Internal of false is left
  // out.
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (requires { v.has_value(); }) {
    if (!v.has_value()) return true;
    // An optional list or map is empty when absent or holding no entries;
    // an optional text or record is empty only when absent.
    if constexpr (requires {
                    v->size();
                    v->begin();
                  } &&
                  !std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
      // For example, an Attributes map or Options map with no entries is left out. A Plan holding
      // "" is still written, because for an optional string only absence counts as empty.
      return v->empty();
    }
    return false;
  } else {
    return v.empty();
  }
}

template <typename T>
void writeValue(JSONWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else {
    // Any other type (records, RawJSON, containers) is written through an overload of Write found
    // by name lookup.
    Write(w, v);
  }
}

template <typename R, typename M, Form kForm>
void writeField(JSONWriter& w, const R& r, const Field<R, M, kForm>& f) {
  const M& v = r.*f.member;
  if constexpr (kForm == Form::kOmitEmpty) {
    if (isEmpty(v)) return;
  }
  w.Key(f.key);
  // The static_asserts keep the decimal and base64 forms to the member types their code can write.
  if constexpr (kForm == Form::kDecimal) {
    static_assert(std::is_same_v<M, uint64_t>);
    w.DecimalString(v);
  } else if constexpr (kForm == Form::kBase64) {
    static_assert(std::is_same_v<M, std::optional<std::string>>);
    if (v) {
      w.Bytes(*v);
    } else {
      w.Null();
    }
  } else {
    writeValue(w, v);
  }
}

template <Record R>
void writeRecord(JSONWriter& w, const R& r) {
  w.BeginObject();
  // The fold expression writes the fields in table order, so the JSON key order is the table
  // order.
  std::apply([&](const auto&... f) { (writeField(w, r, f), ...); }, Table<R>::fields);
  w.EndObject();
}

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Runs of printable ASCII other than quote and backslash are copied in one append instead of
    // byte by byte.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      size_t j = i + 1;
      while (j < s.size()) {
        const auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        j++;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c < 0x80) {
      out.push_back('\\');
      switch (c) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '\b':
          out.push_back('b');
          break;
        case '\f':
          out.push_back('f');
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out.append("u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      i++;
      continue;
    }
    const text::Rune r = text::DecodeRune(s.substr(i));
    if (r.width == 1 && r.code == text::kRuneError) {
      out.append("\\ufffd");
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  out.push_back('"');
}

// Writes a parsed JSON value with this writer's rules (so floats, escapes and
// UTF-8 come out the same as in the records).
Status writeJson(JSONWriter& w, const Json& j, int depth) {
  // The depth grows by one per array or object level, so input nested more than 256 levels deep
  // fails instead of recursing further.
  if (depth > kMaxRawDepth) return Fail("nested too deeply");
  switch (j.type()) {
    case Json::value_t::null:
      w.Null();
      break;
    case Json::value_t::boolean:
      w.Bool(j.get<bool>());
      break;
    case Json::value_t::number_integer:
      w.Int(j.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      w.Uint(j.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      w.Float(j.get<double>());
      break;
    case Json::value_t::string:
      w.String(j.get_ref<const std::string&>());
      break;
    case Json::value_t::array:
      w.BeginArray();
      for (const auto& e : j) {
        if (auto st = writeJson(w, e, depth + 1); !st) return st;
      }
      w.EndArray();
      break;
    case Json::value_t::object:
      w.BeginObject();
      // ordered_json keeps the input's key order, so a raw object is written with its keys as they
      // came.
      for (const auto& [k, v] : j.items()) {
        w.Key(k);
        if (auto st = writeJson(w, v, depth + 1); !st) return st;
      }
      w.EndObject();
      break;
    default:  // binary and discarded values never come out of the text parser
      return Fail("unsupported value");
  }
  return Ok();
}

Result<RawJSON> rawFromJson(const Json& j) {
  JSONWriter w;
  if (auto st = writeJson(w, j, 0); !st) return Fail(st.error());
  return rawJSONAccess::Make(w.Take());
}

// ---------------------------------------------------------------------------
// Reading.

const char* typeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Error typeError(const Json& j, std::string_view want) {
  return Error("cannot read " + std::string(typeName(j)) + " as " + std::string(want));
}

template <typename T>
Status readValue(const Json& j, T* out);

template <typename T>
std::string_view integerName() {
  if constexpr (std::is_same_v<T, uint8_t>) return "unsigned 8-bit integer";
  if constexpr (std::is_same_v<T, uint32_t>) return "unsigned 32-bit integer";
  if constexpr (std::is_same_v<T, uint64_t>) return "unsigned 64-bit integer";
  if constexpr (std::is_same_v<T, int64_t>) return "signed 64-bit integer";
  return "integer";
}

// Both nlohmann integer kinds are range-checked against T. For example, 300 read into uint8_t
// fails with "number 300 out of range for unsigned 8-bit integer", and -1 read into any unsigned
// type also fails. Floats are refused even when whole, for instance 2.0.
template <typename T>
Status readInteger(const Json& j, T* out) {
  using L = std::numeric_limits<T>;
  if (j.is_number_unsigned()) {
    const uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(L::max())) {
      return Fail("number " + std::to_string(v) + " out of range for " +
                  std::string(integerName<T>()));
    }
    *out = static_cast<T>(v);
    return Ok();
  }
  if (j.is_number_integer()) {
    const int64_t v = j.get<int64_t>();
    if ((v < 0 && !L::is_signed) || (L::is_signed && v < static_cast<int64_t>(L::min()))) {
      return Fail("number " + std::to_string(v) + " out of range for " +
                  std::string(integerName<T>()));
    }
    *out = static_cast<T>(v);
    return Ok();
  }
  if (j.is_number_float()) {
    return Fail("cannot read number " + text::FormatFloatJSON(j.get<double>()) + " as " +
                std::string(integerName<T>()));
  }
  return Fail(typeError(j, integerName<T>()));
}

Status readDecimal(const Json& j, uint64_t* out) {
  // Null leaves the value unchanged, and a plain JSON integer is accepted as well as a decimal
  // string.
  if (j.is_null()) return Ok();
  if (j.is_number_unsigned() || j.is_number_integer()) return readInteger(j, out);
  if (!j.is_string()) return Fail(typeError(j, "decimal string"));
  const auto& s = j.get_ref<const std::string&>();
  uint64_t v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // The first-character check refuses a sign or leading space, which from_chars could otherwise
  // skip or accept. The end check refuses trailing text such as "12a", and an empty string is
  // refused outright.
  if (s.empty() || s[0] < '0' || s[0] > '9' || res.ec != std::errc() ||
      res.ptr != s.data() + s.size()) {
    return Fail("invalid decimal string \"" + s + "\"");
  }
  *out = v;
  return Ok();
}

Status readBase64(const Json& j, std::optional<std::string>* out) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(typeError(j, "base64 string"));
  auto bytes = DecodeBase64(j.get_ref<const std::string&>());
  if (!bytes) return Fail(bytes.error());
  *out = std::move(*bytes);
  return Ok();
}

template <typename R, typename M, Form kForm>
Status readField(const Json& obj, R* r, const Field<R, M, kForm>& f) {
  const auto it = obj.find(f.key);
  // A missing key leaves the member as it was, and keys without a table entry are never looked at,
  // so unknown fields are ignored.
  if (it == obj.end()) return Ok();
  Status st;
  if constexpr (kForm == Form::kDecimal) {
    st = readDecimal(*it, &(r->*f.member));
  } else if constexpr (kForm == Form::kBase64) {
    st = readBase64(*it, &(r->*f.member));
  } else {
    st = readValue(*it, &(r->*f.member));
  }
  // The field's key is wrapped around the error, so a nested failure reads as a path of keys and
  // list indexes.
  if (!st) return Fail(st.error().Wrap(f.key));
  return Ok();
}

template <Record R>
Status readRecord(const Json& j, R* r) {
  // A null record leaves every field at its current value instead of failing.
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(typeError(j, "object"));
  Status st;
  std::apply(
      [&](const auto&... f) {
        // Stops at the first failing field.
        ((st = readField(j, r, f)) && ...);
      },
      Table<R>::fields);
  return st;
}

template <typename T>
struct isVector : std::false_type {};
template <typename T>
struct isVector<std::vector<T>> : std::true_type {};
template <typename T>
struct isMap : std::false_type {};
template <typename T>
struct isMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct isOptional : std::false_type {};
template <typename T>
struct isOptional<std::optional<T>> : std::true_type {};

template <typename T>
Status readValue(const Json& j, T* out) {
  if constexpr (Record<T>) {
    return readRecord(j, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null()) return Ok();
    if (!j.is_boolean()) return Fail(typeError(j, "boolean"));
    *out = j.get<bool>();
    return Ok();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_null()) return Ok();
    if (!j.is_number()) return Fail(typeError(j, "number"));
    const double v = j.get<double>();
    if (!std::isfinite(v)) return Fail("number out of range");
    *out = v;
    return Ok();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_null()) return Ok();
    return readInteger(j, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null()) return Ok();
    if (!j.is_string()) return Fail(typeError(j, "text"));
    *out = j.get<std::string>();
    return Ok();
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    auto raw = rawFromJson(j);
    if (!raw) return Fail(raw.error());
    *out = std::move(*raw);
    return Ok();
  } else if constexpr (isOptional<T>::value) {
    // Null resets the optional to absent; any other value is read into a fresh default value and
    // stored only if reading succeeds.
    if (j.is_null()) {
      out->reset();
      return Ok();
    }
    typename T::value_type v{};
    if (auto st = readValue(j, &v); !st) return st;
    *out = std::move(v);
    return Ok();
  } else if constexpr (isVector<T>::value) {
    // Null leaves the list unchanged, which in FromJSON means empty; the error of a bad element is
    // wrapped with its index, such as "[3]".
    if (j.is_null()) return Ok();
    if (!j.is_array()) return Fail(typeError(j, "list"));
    T list;
    list.reserve(j.size());
    for (const auto& e : j) {
      typename T::value_type v{};
      if (auto st = readValue(e, &v); !st) {
        return Fail(st.error().Wrap("[" + std::to_string(list.size()) + "]"));
      }
      list.push_back(std::move(v));
    }
    *out = std::move(list);
    return Ok();
  } else if constexpr (isMap<T>::value) {
    if (j.is_null()) return Ok();
    if (!j.is_object()) return Fail(typeError(j, "map"));
    T map;
    // Each entry is read into a fresh value; a later duplicate key replaces the earlier one
    // through operator[].
    for (const auto& [k, e] : j.items()) {
      typename T::mapped_type v{};
      if (auto st = readValue(e, &v); !st) return Fail(st.error().Wrap(k));
      map[k] = std::move(v);
    }
    *out = std::move(map);
    return Ok();
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

bool onlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// part after it is what a reader needs.
std::string parseMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (!m.empty() && m[0] == '[') {
    const auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

// The first JSON value of input; the rest is left unread.
Result<Json> parseFirst(std::string_view input) {
  // Input that is empty or only whitespace fails with the kEOF sentinel instead of a parse error,
  // so callers can tell a missing value from a broken one.
  if (onlySpace(input)) return Fail(errors::kEOF);
  // Invalid UTF-8 is replaced before parsing, so bad bytes inside strings never make the parse
  // fail.
  std::istringstream in(text::ToValidUTF8(input));
  Json j;
  try {
    in >> j;
  } catch (const Json::exception& e) {
    return Fail(parseMessage(e));
  }
  return j;
}

}  // namespace

// ---------------------------------------------------------------------------
// JSONWriter

void JSONWriter::beforeValue() {
  // The value right after a key takes no comma; the key already placed it.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // empty_ holds one flag per open container, true until its first element. Writing {"a":1,"b":2}
  // puts no comma before "a" and one before "b". Top-level values (empty stack) never get a comma.
  if (!empty_.empty()) {
    if (!empty_.back()) out_.push_back(',');
    empty_.back() = false;
  }
}

JSONWriter& JSONWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  empty_.push_back(true);
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  out_.push_back('}');
  empty_.pop_back();
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  empty_.push_back(true);
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  out_.push_back(']');
  empty_.pop_back();
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view key) {
  beforeValue();
  appendEscaped(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JSONWriter& JSONWriter::Null() {
  beforeValue();
  out_.append("null");
  return *this;
}

JSONWriter& JSONWriter::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

JSONWriter& JSONWriter::Int(int64_t v) {
  beforeValue();
  out_.append(std::to_string(v));
  return *this;
}

JSONWriter& JSONWriter::Uint(uint64_t v) {
  beforeValue();
  out_.append(std::to_string(v));
  return *this;
}

JSONWriter& JSONWriter::Float(double v) {
  // NaN and infinities have no JSON form and are written as null.
  if (!std::isfinite(v)) return Null();
  beforeValue();
  out_.append(text::FormatFloatJSON(v));
  return *this;
}

JSONWriter& JSONWriter::DecimalString(uint64_t v) {
  beforeValue();
  out_.push_back('"');
  out_.append(std::to_string(v));
  out_.push_back('"');
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view s) {
  beforeValue();
  appendEscaped(out_, s);
  return *this;
}

JSONWriter& JSONWriter::Bytes(std::string_view bytes) {
  beforeValue();
  out_.push_back('"');
  out_.append(EncodeBase64(bytes));
  out_.push_back('"');
  return *this;
}

JSONWriter& JSONWriter::Raw(const RawJSON& raw) {
  // An absent RawJSON is written as null; present text is appended as is, since it was already
  // compacted.
  if (raw.empty()) return Null();
  beforeValue();
  out_.append(raw.Text());
  return *this;
}

// ---------------------------------------------------------------------------
// Base64

namespace {
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  // Four output characters for every three input bytes, rounded up; two bytes reserve four.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  // Line breaks are dropped before the length check, so wrapped base64 is accepted; any other
  // stray character fails at its index.
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0)
    return Fail("illegal base64 data: length " + std::to_string(clean.size()));
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    // Padding counts only in the last group of four. An "=" anywhere else is not a base64 digit
    // and fails, as do "=" at index 2 without one at index 3.
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) {
      const auto c = static_cast<unsigned char>(clean[i + static_cast<size_t>(k)]);
      int d = 0;
      if (k < 4 - pad) {
        d = b64Value(c);
        if (d < 0)
          return Fail("illegal base64 data at input byte " +
                      std::to_string(i + static_cast<size_t>(k)));
      }
      // Padded positions add zero bits. Each "=" removes one output byte from the group, so "YWI="
      // decodes to the two bytes "ab".
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

// ---------------------------------------------------------------------------
// RawJSON

Result<RawJSON> RawJSON::Parse(std::string_view json) {
  // Json::parse with exceptions off yields a discarded value when the text is not exactly one JSON
  // value, trailing text included.
  Json j = Json::parse(text::ToValidUTF8(json), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("invalid raw JSON: not one JSON value");
  auto raw = rawFromJson(j);
  if (!raw) return Fail(raw.error().Wrap("invalid raw JSON"));
  return raw;
}

// ---------------------------------------------------------------------------
// Public entry points.

#define BW_API_RECORD(R) \
  void Write(JSONWriter& w, const R& v) { writeRecord(w, v); }
// Each record's public Write just walks its table.
BW_API_RECORD(Event)
BW_API_RECORD(QuerySample)
BW_API_RECORD(ExplainError)
BW_API_RECORD(RuleResult)
BW_API_RECORD(Query)
BW_API_RECORD(AgentStatus)
BW_API_RECORD(AgentTaskStatus)
BW_API_RECORD(AgentFeature)
BW_API_RECORD(Assert)
BW_API_RECORD(Host)
BW_API_RECORD(hostList)
BW_API_RECORD(TagsPayload)
BW_API_RECORD(Tag)
BW_API_RECORD(ConfigData)
BW_API_RECORD(ConfigElem)
#undef BW_API_RECORD

template <typename T>
Status FromJSON(std::string_view json, T* out) {
  auto j = parseFirst(json);
  // kEOF is passed on unwrapped so callers can still test for it; other parse errors are prefixed
  // with "json".
  if (!j) return Fail(j.error().Is(errors::kEOF) ? j.error() : j.error().Wrap("json"));
  T v{};
  // The value is read into a fresh object, so out is untouched when any field fails.
  if (auto st = readValue(*j, &v); !st) return Fail(st.error().Wrap("json"));
  *out = std::move(v);
  return Ok();
}

// FromJSON is defined in this file, so only the types instantiated below can be read by other
// files.
#define BW_FROM_JSON(T) template Status FromJSON<T>(std::string_view, T*);
// Each listed record can also be read as a list, and as an optional list where null stays
// distinct.
#define BW_FROM_JSON_LISTS(T) \
  BW_FROM_JSON(T)             \
  BW_FROM_JSON(std::vector<T>) BW_FROM_JSON(std::optional<std::vector<T>>)
BW_FROM_JSON_LISTS(Event)
BW_FROM_JSON_LISTS(QuerySample)
BW_FROM_JSON_LISTS(Query)
BW_FROM_JSON_LISTS(AgentFeature)
BW_FROM_JSON_LISTS(Assert)
BW_FROM_JSON_LISTS(Host)
BW_FROM_JSON_LISTS(Tag)
BW_FROM_JSON(ExplainError)
BW_FROM_JSON(RuleResult)
BW_FROM_JSON(AgentStatus)
BW_FROM_JSON(AgentTaskStatus)
BW_FROM_JSON(hostList)
BW_FROM_JSON(TagsPayload)
BW_FROM_JSON(ConfigData)
BW_FROM_JSON(ConfigElem)
BW_FROM_JSON(RawJSON)
BW_FROM_JSON(std::string)
BW_FROM_JSON(std::vector<std::string>)
using StringMap = std::map<std::string, std::string>;
BW_FROM_JSON(StringMap)
BW_FROM_JSON(std::optional<StringMap>)
#undef BW_FROM_JSON_LISTS
#undef BW_FROM_JSON

}  // namespace bw::api_client
