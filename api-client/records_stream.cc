/*
 * Converts QuerySample records to and from the recordstream's generic Value tree so they can
 * travel as typed records. Writing builds a Struct Value with ToStreamValue and hands it to the
 * writer with the QuerySampleType descriptor. Reading takes the next Value from the reader and
 * first checks that the record's wire type shares at least one field name with that descriptor;
 * FromStreamValue then walks the struct's items, and readField copies each known field into a
 * QuerySample. Type descriptors are built once in function-local statics and shared by both
 * directions. Nested rule lists, the EXPLAIN error and the Internal map each have their own
 * encoding and decoding steps.
 */
#include "api-client/records_stream.h"

#include <limits>
#include <string>
#include <utility>

namespace bw::api_client {

namespace {

using recordstream::Kind;
using recordstream::TypeDesc;
using recordstream::Value;

// Descriptors are function-local statics, built once on first call, because the field lists of
// other descriptors take their addresses and need them to outlive every use.
const TypeDesc& ruleResultType() {
  static const TypeDesc t =
      TypeDesc::StructOf("RuleResult", {{"Id", &TypeDesc::String()}, {"Message", &TypeDesc::String()}});
  return t;
}
const TypeDesc& ruleResultsType() {
  static const TypeDesc t = TypeDesc::SliceOf("[]*RuleResult", ruleResultType());
  return t;
}
const TypeDesc& explainErrorType() {
  static const TypeDesc t = TypeDesc::StructOf(
      "ExplainError",
      {{"Code", &TypeDesc::Int()}, {"CodeStr", &TypeDesc::String()}, {"Message", &TypeDesc::String()}});
  return t;
}
const TypeDesc& internalType() {
  // Internal is described as a map of string keys to byte values; ToStreamValue and readField
  // carry it as alternating key and value items.
  static const TypeDesc t = TypeDesc::MapOf("map[string][]uint8", TypeDesc::String(), TypeDesc::Bytes());
  return t;
}

// Prefixes every decode error with the stream name and the dotted field path, e.g. "recordstream:
// field FailedRules.Id: ...".
Error fieldError(std::string_view field, std::string text) {
  return Error("recordstream: field " + std::string(field) + ": " + std::move(text));
}

// Checks only the kind tag: a Ts sent as a string gives "a string where a uint is expected".
Status expect(const Value& v, Kind k, std::string_view field) {
  if (v.kind == k) return Ok();
  return Fail(fieldError(field, std::string("a ") + recordstream::KindName(v.kind) + " where a " +
                                    recordstream::KindName(k) + " is expected"));
}

// Narrows the stream's unsigned value into the field's type T, refusing values above T's maximum
// rather than truncating them; the test's SampleWarnings of 4294967296 is refused this way.
template <class T>
Status readUint(const Value& v, std::string_view field, T& out) {
  if (auto s = expect(v, Kind::kUint, field); !s) return s;
  if (v.u > std::numeric_limits<T>::max()) {
    return Fail(fieldError(field, "value " + std::to_string(v.u) + " out of range"));
  }
  out = static_cast<T>(v.u);
  return Ok();
}

Status readString(const Value& v, std::string_view field, std::string& out) {
  if (auto s = expect(v, Kind::kString, field); !s) return s;
  out = v.s;
  return Ok();
}

// Fields other than Id and Message are skipped, and missing ones stay empty. The first bad field
// aborts the whole rule and, through readField, the whole sample.
Result<RuleResult> readRule(const Value& v) {
  if (auto s = expect(v, Kind::kStruct, "FailedRules"); !s) return Fail(s.error());
  RuleResult r;
  for (const Value& f : v.items) {
    Status s = Ok();
    if (f.name == "Id") s = readString(f, "FailedRules.Id", r.Id);
    else if (f.name == "Message") s = readString(f, "FailedRules.Message", r.Message);
    if (!s) return Fail(s.error());
  }
  return r;
}

Result<ExplainError> readExplainError(const Value& v) {
  if (auto s = expect(v, Kind::kStruct, "ExplainError"); !s) return Fail(s.error());
  ExplainError e;
  for (const Value& f : v.items) {
    Status s = Ok();
    if (f.name == "Code") {
      s = expect(f, Kind::kInt, "ExplainError.Code");
      // Code is signed (the test sends -1), so it is read from i, not u, and only after the kind
      // check has passed.
      if (s) e.Code = f.i;
    } else if (f.name == "CodeStr") {
      s = readString(f, "ExplainError.CodeStr", e.CodeStr);
    } else if (f.name == "Message") {
      s = readString(f, "ExplainError.Message", e.Message);
    }
    if (!s) return Fail(s.error());
  }
  return e;
}

Status readField(const Value& f, QuerySample& q) {
  // The field name doubles as the error label, so errors read "field Host: ...". Each branch
  // returns, so a field is matched once per item; if a name is sent twice it is read twice, and
  // for scalar fields the later value wins.
  const std::string& n = f.name;
  if (n == "Query") return readUint(f, n, q.Query);
  if (n == "Database") return readString(f, n, q.Database);
  if (n == "User") return readString(f, n, q.User);
  if (n == "Origin") return readString(f, n, q.Origin);
  if (n == "ApplicationName") return readString(f, n, q.ApplicationName);
  if (n == "Host") return readUint(f, n, q.Host);
  if (n == "Ts") return readUint(f, n, q.Ts);
  if (n == "Latency") {
    if (auto s = expect(f, Kind::kFloat, n); !s) return s;
    q.Latency = f.f;
    return Ok();
  }
  if (n == "Text") {
    if (auto s = expect(f, Kind::kBytes, n); !s) return s;
    q.Text = f.s;
    return Ok();
  }
  if (n == "Truncated") {
    if (auto s = expect(f, Kind::kBool, n); !s) return s;
    // Bool values travel in u; any nonzero value reads as true.
    q.Truncated = f.u != 0;
    return Ok();
  }
  if (n == "SampleError") return readString(f, n, q.SampleError);
  if (n == "SampleWarnings") return readUint(f, n, q.SampleWarnings);
  if (n == "Plan") {
    // Reading into a local first leaves the optional Plan unset unless the string decoded.
    std::string plan;
    if (auto s = readString(f, n, plan); !s) return s;
    q.Plan = std::move(plan);
    return Ok();
  }
  if (n == "FailedRules") {
    if (auto s = expect(f, Kind::kSlice, n); !s) return s;
    std::vector<RuleResult> rules;
    // Each element must be a struct; an element of any other kind fails the whole field under the
    // label FailedRules.
    rules.reserve(f.items.size());
    for (const Value& e : f.items) {
      auto r = readRule(e);
      if (!r) return Fail(r.error());
      rules.push_back(std::move(*r));
    }
    q.FailedRules = std::move(rules);
    return Ok();
  }
  if (n == "ExplainError") {
    auto e = readExplainError(f);
    if (!e) return Fail(e.error());
    q.ExplainError = std::move(*e);
    return Ok();
  }
  if (n == "ConnectionId") return readString(f, n, q.ConnectionId);
  if (n == "Internal") {
    if (auto s = expect(f, Kind::kMap, n); !s) return s;
    // Map items alternate key, value, key, value. The bound i + 1 < size reads only whole pairs,
    // so an odd trailing key is not read. A repeated key keeps its last value.
    for (std::size_t i = 0; i + 1 < f.items.size(); i += 2) {
      if (auto s = expect(f.items[i], Kind::kString, "Internal key"); !s) return s;
      if (auto s = expect(f.items[i + 1], Kind::kBytes, "Internal value"); !s) return s;
      q.Internal[f.items[i].s] = f.items[i + 1].s;
    }
    return Ok();
  }
  if (n == "TextEmptyReason") return readString(f, n, q.TextEmptyReason);
  // Unknown names return Ok, which is what lets a writer with extra fields, such as Extras or
  // Future in the tests, still be read.
  return Ok();  // a field this side does not know
}

}  // namespace

// The field list sets the names and types the writer declares; ReadQuerySample also scans these
// names to decide whether a record is a sample at all.
const TypeDesc& QuerySampleType() {
  static const TypeDesc t = TypeDesc::StructOf("QuerySample", {
                                                                  {"Query", &TypeDesc::Uint()},
                                                                  {"Database", &TypeDesc::String()},
                                                                  {"User", &TypeDesc::String()},
                                                                  {"Origin", &TypeDesc::String()},
                                                                  {"ApplicationName", &TypeDesc::String()},
                                                                  {"Host", &TypeDesc::Uint()},
                                                                  {"Ts", &TypeDesc::Uint()},
                                                                  {"Latency", &TypeDesc::Float()},
                                                                  {"Text", &TypeDesc::Bytes()},
                                                                  {"Truncated", &TypeDesc::Bool()},
                                                                  {"SampleError", &TypeDesc::String()},
                                                                  {"SampleWarnings", &TypeDesc::Uint()},
                                                                  {"Plan", &TypeDesc::String()},
                                                                  {"FailedRules", &ruleResultsType()},
                                                                  {"ExplainError", &explainErrorType()},
                                                                  {"ConnectionId", &TypeDesc::String()},
                                                                  {"Internal", &internalType()},
                                                                  {"TextEmptyReason", &TypeDesc::String()},
                                                              });
  return t;
}

// Scalar fields are always added. Text, Plan, FailedRules and ExplainError are added only when the
// optional holds a value, and Internal only when non-empty. A present but empty FailedRules still
// gives an empty slice here; the round-trip test shows it reads back absent.
Value ToStreamValue(const QuerySample& s) {
  Value v = Value::Struct();
  v.Add("Query", Value::Uint(s.Query))
      .Add("Database", Value::String(s.Database))
      .Add("User", Value::String(s.User))
      .Add("Origin", Value::String(s.Origin))
      .Add("ApplicationName", Value::String(s.ApplicationName))
      .Add("Host", Value::Uint(s.Host))
      .Add("Ts", Value::Uint(s.Ts))
      .Add("Latency", Value::Float(s.Latency));
  if (s.Text) v.Add("Text", Value::Bytes(*s.Text));
  v.Add("Truncated", Value::Bool(s.Truncated))
      .Add("SampleError", Value::String(s.SampleError))
      .Add("SampleWarnings", Value::Uint(s.SampleWarnings));
  if (s.Plan) v.Add("Plan", Value::String(*s.Plan));
  if (s.FailedRules) {
    Value rules = Value::Slice();
    for (const RuleResult& r : *s.FailedRules) {
      Value rv = Value::Struct();
      rv.Add("Id", Value::String(r.Id)).Add("Message", Value::String(r.Message));
      rules.items.push_back(std::move(rv));
    }
    v.Add("FailedRules", std::move(rules));
  }
  if (s.ExplainError) {
    Value e = Value::Struct();
    e.Add("Code", Value::Int(s.ExplainError->Code))
        .Add("CodeStr", Value::String(s.ExplainError->CodeStr))
        .Add("Message", Value::String(s.ExplainError->Message));
    v.Add("ExplainError", std::move(e));
  }
  v.Add("ConnectionId", Value::String(s.ConnectionId));
  if (!s.Internal.empty()) {
    Value m = Value::Map();
    // Pairs are pushed as flat alternating items, the layout readField expects.
    for (const auto& [k, b] : s.Internal) {
      m.items.push_back(Value::String(k));
      m.items.push_back(Value::Bytes(b));
    }
    v.Add("Internal", std::move(m));
  }
  v.Add("TextEmptyReason", Value::String(s.TextEmptyReason));
  return v;
}

// Fields are applied into a zero QuerySample in the order received. The first failing field fails
// the whole record, so no partial sample is returned.
Result<QuerySample> FromStreamValue(const Value& v) {
  if (v.kind != Kind::kStruct) {
    return Fail(std::string("recordstream: a ") + recordstream::KindName(v.kind) + " where a query sample is expected");
  }
  QuerySample q;
  for (const Value& f : v.items) {
    if (auto s = readField(f, q); !s) return Fail(s.error());
  }
  return q;
}

Result<QuerySample> ReadQuerySample(recordstream::Reader& reader) {
  auto v = reader.Next();
  if (!v) return Fail(v.error());
  // A record of some other type would otherwise read as an empty sample.
  if (const recordstream::WireType* t = reader.LastType(); t != nullptr && t->kind == Kind::kStruct) {
    bool shared = false;
    // Compares every wire field name with every QuerySample field name, and one match is enough: a
    // record with only User and Query passes, while one with only Name is refused.
    for (const auto& [name, id] : t->fields) {
      for (const recordstream::FieldDesc& f : QuerySampleType().fields) shared = shared || f.name == name;
    }
    if (!shared) return Fail("recordstream: record type " + t->name + " has no field of a query sample");
  }
  return FromStreamValue(*v);
}

Status WriteQuerySample(recordstream::Writer& writer, const QuerySample& s) {
  // QuerySampleType gives the writer the declared layout for the value built by ToStreamValue.
  return writer.Write(QuerySampleType(), ToStreamValue(s));
}

}  // namespace bw::api_client
