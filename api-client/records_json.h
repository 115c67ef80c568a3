#pragma once
// JSON forms of the API records (records.h).
//
// Writing rules, the same for every record:
//  - keys in the order of the record's fields; a key is left out only where
//    records.h marks the field "left out when empty";
//  - 64-bit identifiers marked "decimal string" are written as a JSON string
//    of decimal digits ("255"), every other number as a JSON number; floats
//    in the shortest form that reads back exactly (1 not 1.0, 0.1, 1e-7);
//  - bytes in padded standard base64; absent lists, maps and bytes as null;
//  - map entries in ascending byte order of their keys;
//  - standard JSON escapes: \" \\ \b \f \n \r \t, other control bytes as
//    \u00XX; every other character is written as UTF-8.
// Two choices keep one bad value from costing a whole request: a byte
// sequence that is not valid UTF-8 in any text (keys included) is written as
// U+FFFD ("\ufffd") per invalid byte, and a float that is NaN or infinite is
// written as null. Writing therefore never fails.
//
// Reading (FromJSON) accepts what writing produces: keys the record does not
// know are ignored, a missing key or null leaves the field at its zero value
// (absent for optional fields), decimal-string identifiers are read from such
// strings (a bare unsigned JSON integer is accepted too). Invalid UTF-8 in
// the input is replaced by U+FFFD before parsing. A value of the wrong type,
// an integer out of its field's range, a float in an integer field or bad
// base64 is an error naming the key.
//
// Stateless; safe from any thread. Inputs from other processes should be
// size-limited by the caller before they are read.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/records.h"
#include "errors/errors.h"

namespace bw::api_client {

// An append-only JSON text builder that applies the writing rules above.
// Callers pair Begin/End calls and put a Key before every value inside an
// object; the builder inserts the commas.
class JSONWriter {
 public:
  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view key);

  JSONWriter& Null();
  JSONWriter& Bool(bool v);
  JSONWriter& Int(int64_t v);
  JSONWriter& Uint(uint64_t v);
  // Shortest exact form; null when v is NaN or infinite.
  JSONWriter& Float(double v);
  // v as a JSON string of decimal digits: 255 -> "255".
  JSONWriter& DecimalString(uint64_t v);
  // s as a JSON string (invalid UTF-8 replaced).
  JSONWriter& String(std::string_view s);
  // bytes as a JSON string in padded standard base64.
  JSONWriter& Bytes(std::string_view bytes);
  // The embedded value; null when raw is absent.
  JSONWriter& Raw(const RawJSON& raw);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();

  std::string out_;
  std::vector<bool> empty_;  // one per open container: nothing written in it yet
  bool after_key_ = false;
};

// Padded standard base64 and back. Decoding skips '\r' and '\n' and fails on
// any other byte outside the alphabet or on wrong padding.
std::string EncodeBase64(std::string_view bytes);
Result<std::string> DecodeBase64(std::string_view text);

// Write appends one value. Records, texts and raw values have their own
// overloads; lists, maps and optionals are built from them (absent -> null).
void Write(JSONWriter& w, const Event& v);
void Write(JSONWriter& w, const QuerySample& v);
void Write(JSONWriter& w, const ExplainError& v);
void Write(JSONWriter& w, const RuleResult& v);
void Write(JSONWriter& w, const Query& v);
void Write(JSONWriter& w, const AgentStatus& v);
void Write(JSONWriter& w, const AgentTaskStatus& v);
void Write(JSONWriter& w, const AgentFeature& v);
void Write(JSONWriter& w, const Assert& v);
void Write(JSONWriter& w, const Host& v);
void Write(JSONWriter& w, const TagsPayload& v);
void Write(JSONWriter& w, const Tag& v);
void Write(JSONWriter& w, const ConfigData& v);
void Write(JSONWriter& w, const ConfigElem& v);
inline void Write(JSONWriter& w, std::string_view v) { w.String(v); }
inline void Write(JSONWriter& w, const RawJSON& v) { w.Raw(v); }

template <typename T>
void Write(JSONWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& e : list) Write(w, e);
  w.EndArray();
}

template <typename T>
void Write(JSONWriter& w, const std::map<std::string, T>& map) {
  w.BeginObject();
  for (const auto& [k, v] : map) {
    w.Key(k);
    Write(w, v);
  }
  w.EndObject();
}

template <typename T>
void Write(JSONWriter& w, const std::optional<T>& v) {
  if (v) {
    Write(w, *v);
  } else {
    w.Null();
  }
}

// The compact JSON text of v, without a trailing newline.
template <typename T>
std::string ToJSON(const T& v) {
  JSONWriter w;
  Write(w, v);
  return w.Take();
}

// Reads the first JSON value of json into *out (what follows that value is
// not looked at). *out is replaced only on success. Input holding no value
// at all (empty or only white space) fails with errors::kEOF.
//
// Defined for every record of records.h, for std::vector and
// std::optional<std::vector> of Event, QuerySample, Query, AgentFeature,
// Assert, Host and Tag, for std::map<std::string, std::string> (and its
// optional), std::vector<std::string> and std::string.
template <typename T>
Status FromJSON(std::string_view json, T* out);

}  // namespace bw::api_client
