/*
 * Builds Values and the built-in TypeDescs, and answers the two questions encoding asks of a
 * value: which field of a struct carries a given name, and whether a value is the zero of its kind
 * and may be left out. Built-in descriptions are function-local statics, so each has one address
 * for the life of the program.
 */
#include "recordstream/value.h"

#include <utility>

namespace bw::recordstream {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kInvalid: return "invalid";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kFloat: return "float";
    case Kind::kBytes: return "bytes";
    case Kind::kString: return "string";
    case Kind::kComplex: return "complex";
    case Kind::kSlice: return "slice";
    case Kind::kArray: return "array";
    case Kind::kMap: return "map";
    case Kind::kStruct: return "struct";
    case Kind::kOpaque: return "opaque";
  }
  // Reached only for a Kind value outside the enumerators, such as one cast from a stray byte.
  return "invalid";
}

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  // A bool lives in u, so IsZero treats false exactly like an unsigned 0.
  v.u = b ? 1 : 0;
  return v;
}
Value Value::Int(int64_t x) {
  Value v;
  v.kind = Kind::kInt;
  v.i = x;
  return v;
}
Value Value::Uint(uint64_t x) {
  Value v;
  v.kind = Kind::kUint;
  v.u = x;
  return v;
}
Value Value::Float(double x) {
  Value v;
  v.kind = Kind::kFloat;
  v.f = x;
  return v;
}
Value Value::Bytes(std::string_view b) {
  Value v;
  v.kind = Kind::kBytes;
  v.s = std::string(b);
  return v;
}
Value Value::String(std::string_view t) {
  Value v;
  v.kind = Kind::kString;
  v.s = std::string(t);
  return v;
}
Value Value::Struct() {
  Value v;
  v.kind = Kind::kStruct;
  return v;
}
Value Value::Slice() {
  Value v;
  v.kind = Kind::kSlice;
  return v;
}
Value Value::Map() {
  Value v;
  v.kind = Kind::kMap;
  return v;
}

// Names are not checked for duplicates; Field then finds only the first of them.
Value& Value::Add(std::string_view fieldName, Value v) {
  v.name = std::string(fieldName);
  items.push_back(std::move(v));
  return *this;
}

// Linear scan over the present fields, first match wins; null means absent, which callers read as
// the zero value.
const Value* Value::Field(std::string_view fieldName) const {
  for (const Value& it : items) {
    if (it.name == fieldName) return &it;
  }
  return nullptr;
}

bool Value::IsZero() const {
  switch (kind) {
    case Kind::kInvalid: return true;
    case Kind::kBool:
    case Kind::kUint: return u == 0;
    case Kind::kInt: return i == 0;
    // Negative zero compares equal to 0 and counts as zero; NaN never does.
    case Kind::kFloat: return f == 0;
    case Kind::kComplex: return f == 0 && imag == 0;
    case Kind::kBytes:
    case Kind::kString:
    case Kind::kOpaque: return s.empty();
    case Kind::kSlice:
    case Kind::kMap: return items.empty();
    // A struct or array that is there is sent even when its contents are
    // zero: its presence is the information.
    case Kind::kArray:
    case Kind::kStruct: return false;
  }
  return true;
}

namespace {
TypeDesc builtin(Kind k) {
  TypeDesc t;
  t.kind = k;
  return t;
}
}  // namespace

// Each call returns the same object, which matters because writers key type numbers on these
// addresses.
const TypeDesc& TypeDesc::Bool() {
  static const TypeDesc t = builtin(Kind::kBool);
  return t;
}
const TypeDesc& TypeDesc::Int() {
  static const TypeDesc t = builtin(Kind::kInt);
  return t;
}
const TypeDesc& TypeDesc::Uint() {
  static const TypeDesc t = builtin(Kind::kUint);
  return t;
}
const TypeDesc& TypeDesc::Float() {
  static const TypeDesc t = builtin(Kind::kFloat);
  return t;
}
const TypeDesc& TypeDesc::Bytes() {
  static const TypeDesc t = builtin(Kind::kBytes);
  return t;
}
const TypeDesc& TypeDesc::String() {
  static const TypeDesc t = builtin(Kind::kString);
  return t;
}

// The fields may also be filled in after construction, which is how a struct can hold a slice of
// itself.
TypeDesc TypeDesc::StructOf(std::string name, std::vector<FieldDesc> fields) {
  TypeDesc t;
  t.kind = Kind::kStruct;
  t.name = std::move(name);
  t.fields = std::move(fields);
  return t;
}
TypeDesc TypeDesc::SliceOf(std::string name, const TypeDesc& elem) {
  TypeDesc t;
  t.kind = Kind::kSlice;
  t.name = std::move(name);
  t.elem = &elem;
  return t;
}
// Reuses SliceOf for the name and element, then turns the kind into an array with a fixed length.
TypeDesc TypeDesc::ArrayOf(std::string name, const TypeDesc& elem, int64_t len) {
  TypeDesc t = SliceOf(std::move(name), elem);
  t.kind = Kind::kArray;
  t.len = len;
  return t;
}
TypeDesc TypeDesc::MapOf(std::string name, const TypeDesc& key, const TypeDesc& elem) {
  TypeDesc t;
  t.kind = Kind::kMap;
  t.name = std::move(name);
  t.key = &key;
  t.elem = &elem;
  return t;
}

}  // namespace bw::recordstream
