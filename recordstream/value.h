#pragma once
// The values and type descriptions of the typed record stream.
//
// The stream is self-describing: before the first value of a type, the writer
// sends a description of that type (and of every type inside it); a reader
// matches struct fields by name, so either side may add or drop fields. The
// sibling sniffer agent speaks this format on the agent link.
//
// Value is the form every record takes between the wire and a typed record:
// the reader produces Values, the writer consumes them, and each typed record
// has a small binding that moves its fields in and out (see
// api-client/records_stream.h, common/metric_agent_data.h). Plain data.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bw::recordstream {

enum class Kind : uint8_t {
  kInvalid,
  kBool,
  kInt,      // signed integer of any width
  kUint,     // unsigned integer of any width
  kFloat,    // 32- or 64-bit float
  kBytes,    // byte sequence
  kString,   // text
  kComplex,  // two floats
  kSlice,
  kArray,
  kMap,
  kStruct,
  kOpaque,   // a value that carries its own binary form (a byte sequence on the wire)
};

const char* KindName(Kind k);

// One value. Which members are meaningful depends on kind:
//   kBool, kUint: u (bool: 0 or 1); kInt: i; kFloat: f; kComplex: f, imag;
//   kBytes, kString, kOpaque: s;
//   kSlice, kArray: items (the elements);
//   kMap: items (key, value, key, value, ...);
//   kStruct: items, one per field present, each carrying its field name in
//   name. A struct's absent field is a zero value (0, "", empty list...).
struct Value {
  Kind kind = Kind::kInvalid;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  double imag = 0;
  std::string s;
  std::vector<Value> items;
  std::string name;

  static Value Bool(bool b);
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  static Value Float(double v);
  static Value Bytes(std::string_view b);
  static Value String(std::string_view t);
  static Value Struct();
  static Value Slice();
  static Value Map();

  // Struct: appends a field (the value with its name set). Returns *this.
  Value& Add(std::string_view fieldName, Value v);
  // Struct: the field of that name, or null when absent.
  const Value* Field(std::string_view fieldName) const;
  // True for the zero value of its kind (what a struct field need not carry).
  bool IsZero() const;
};

// A local type the writer can describe. Built-in kinds use the shared
// descriptions below; slices, maps and structs are described by the caller,
// usually as function-local statics (the writer keys its per-stream type
// numbers on the description's address, so a description must outlive every
// writer that used it).
struct TypeDesc;
struct FieldDesc {
  std::string name;
  const TypeDesc* type = nullptr;
};
struct TypeDesc {
  Kind kind = Kind::kInvalid;
  std::string name;                // slices, maps, structs: the name sent with the description
  std::vector<FieldDesc> fields;   // structs
  const TypeDesc* elem = nullptr;  // slices, arrays, maps
  const TypeDesc* key = nullptr;   // maps
  int64_t len = 0;                 // arrays

  static const TypeDesc& Bool();
  static const TypeDesc& Int();
  static const TypeDesc& Uint();
  static const TypeDesc& Float();
  static const TypeDesc& Bytes();
  static const TypeDesc& String();

  static TypeDesc StructOf(std::string name, std::vector<FieldDesc> fields);
  static TypeDesc SliceOf(std::string name, const TypeDesc& elem);
  static TypeDesc ArrayOf(std::string name, const TypeDesc& elem, int64_t len);
  static TypeDesc MapOf(std::string name, const TypeDesc& key, const TypeDesc& elem);
};

}  // namespace bw::recordstream
