/*
 * Encodes and decodes typed values in a stream where every composite type travels as a description
 * before its values. The Bootstrap types describe the description format itself. NumberTypes gives
 * ids to a type graph, DescribeType turns one type into a description value, and EncodeValue
 * writes values against a TypeDesc. On the way in, DecodeValue and DecodeStruct read values by id
 * through a lookup of WireTypes, and ToWireType turns a decoded description back into a WireType.
 * Limits bound nesting depth and element counts in both directions.
 */
#include "recordstream/codec_internal.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>

namespace bw::recordstream::internal {

namespace {

// Every error from this file carries the "recordstream: " prefix.
Error err(std::string text) { return Error("recordstream: " + std::move(text)); }

TypeDesc structDesc(std::string name, std::vector<FieldDesc> fields) {
  TypeDesc t;
  t.kind = Kind::kStruct;
  t.name = std::move(name);
  t.fields = std::move(fields);
  return t;
}

// The description types, field for field as the peer's encoder sends them.
struct Bootstrap {
  // These members point at one another by address, so a copy of a Bootstrap would still point into
  // the original; boot() keeps the only instance.
  TypeDesc common = structDesc("CommonType", {{"Name", &TypeDesc::String()}, {"Id", &TypeDesc::Int()}});
  TypeDesc arrayT = structDesc("arrayType", {{"CommonType", &common}, {"Elem", &TypeDesc::Int()},
                                             {"Len", &TypeDesc::Int()}});
  TypeDesc sliceT = structDesc("sliceType", {{"CommonType", &common}, {"Elem", &TypeDesc::Int()}});
  TypeDesc fieldT = structDesc("fieldType", {{"Name", &TypeDesc::String()}, {"Id", &TypeDesc::Int()}});
  // fieldSlice is a slice, which structDesc cannot build, so it and structT, which points at it,
  // are filled in by the constructor.
  TypeDesc fieldSlice;
  TypeDesc structT;
  TypeDesc mapT = structDesc("mapType", {{"CommonType", &common}, {"Key", &TypeDesc::Int()},
                                         {"Elem", &TypeDesc::Int()}});
  TypeDesc opaqueT = structDesc("gobEncoderType", {{"CommonType", &common}});
  TypeDesc wireT;
  // ids maps each description type's address to its id; table maps each id to the WireType that
  // BootstrapType returns.
  std::map<const TypeDesc*, int32_t> ids;
  std::map<int32_t, WireType> table;

  Bootstrap() {
    fieldSlice.kind = Kind::kSlice;
    fieldSlice.name = "[]fieldType";
    fieldSlice.elem = &fieldT;
    structT = structDesc("structType", {{"CommonType", &common}, {"Field", &fieldSlice}});
    wireT = structDesc("wireType", {{"ArrayT", &arrayT},
                                    {"SliceT", &sliceT},
                                    {"StructT", &structT},
                                    {"MapT", &mapT},
                                    {"GobEncoderT", &opaqueT},
                                    {"BinaryMarshalerT", &opaqueT},
                                    {"TextMarshalerT", &opaqueT}});
    // Tracing NumberTypes from wireT gives wireType 16, arrayType 17, CommonType 18, sliceType 19,
    // structType 20, fieldType 21, []fieldType 22, mapType 23 and gobEncoderType 24; the three
    // opaque fields share id 24.
    int32_t next = 16;
    std::vector<const TypeDesc*> order;
    NumberTypes(wireT, ids, next, order);
    for (const TypeDesc* t : order) {
      WireType w;
      w.kind = t->kind;
      w.name = t->name;
      // IdOf gives the fixed id for basic kinds such as the Int and String fields, and the id from
      // ids for the rest.
      if (t->elem) w.elem = IdOf(*t->elem, ids);
      for (const FieldDesc& f : t->fields) w.fields.emplace_back(f.name, IdOf(*f.type, ids));
      table[ids[t]] = std::move(w);
    }
  }
};

// A function-local static is built once on first use, and the language makes that first
// initialization thread-safe.
const Bootstrap& boot() {
  static const Bootstrap b;
  return b;
}

// Only these kinds get their own id and description; the basic kinds use fixed ids.
bool isDescribed(Kind k) {
  return k == Kind::kSlice || k == Kind::kArray || k == Kind::kMap || k == Kind::kStruct || k == Kind::kOpaque;
}

}  // namespace

const TypeDesc& WireTypeDesc() { return boot().wireT; }
// at() cannot miss here, because the constructor numbered wireT first.
int32_t WireTypeId() { return boot().ids.at(&boot().wireT); }

// Returns nullptr for any id outside the bootstrap table.
const WireType* BootstrapType(int32_t id) {
  auto it = boot().table.find(id);
  return it == boot().table.end() ? nullptr : &it->second;
}

// fresh holds only the types numbered in this call, so types already in ids from an earlier call
// are neither renumbered nor listed again in order; next is left one past the last id given.
void NumberTypes(const TypeDesc& t, std::map<const TypeDesc*, int32_t>& ids, int32_t& next,
                 std::vector<const TypeDesc*>& order) {
  // Numbers are given as the peer's encoder gives them (a struct before its
  // fields, a list or map after its elements), so that streams compare byte
  // for byte; descriptions go out outer type first.
  std::vector<const TypeDesc*> fresh;
  std::function<void(const TypeDesc&)> number = [&](const TypeDesc& d) {
    if (!isDescribed(d.kind) || ids.count(&d)) return;
    switch (d.kind) {
      case Kind::kStruct:
        // A struct takes its id before its fields are visited, so a field that leads back to the
        // struct stops at the ids.count check instead of recursing forever.
        ids[&d] = next++;
        fresh.push_back(&d);
        for (const FieldDesc& f : d.fields) number(*f.type);
        return;
      case Kind::kMap:
        number(*d.key);
        number(*d.elem);
        break;
      case Kind::kSlice:
      case Kind::kArray:
        number(*d.elem);
        break;
      default:
        break;
    }
    // A list or map takes its id only after its elements. If the walk through them reached this
    // type again, it already has an id here.
    if (ids.count(&d)) return;  // a recursive type numbered it on the way
    ids[&d] = next++;
    fresh.push_back(&d);
  };
  number(t);
  std::vector<const TypeDesc*> seen;
  // The walk lists the fresh types depth-first from t, the outer type before what it contains, and
  // each type once. Types outside fresh end the walk down that path.
  std::function<void(const TypeDesc&)> visit = [&](const TypeDesc& d) {
    if (std::find(fresh.begin(), fresh.end(), &d) == fresh.end()) return;
    if (std::find(seen.begin(), seen.end(), &d) != seen.end()) return;
    seen.push_back(&d);
    order.push_back(&d);
    if (d.key) visit(*d.key);
    if (d.elem) visit(*d.elem);
    for (const FieldDesc& f : d.fields) visit(*f.type);
  };
  visit(t);
}

// Returns 0 for a described type that has no entry in ids.
int32_t IdOf(const TypeDesc& t, const std::map<const TypeDesc*, int32_t>& ids) {
  switch (t.kind) {
    case Kind::kBool: return kIdBool;
    case Kind::kInt: return kIdInt;
    case Kind::kUint: return kIdUint;
    case Kind::kFloat: return kIdFloat;
    case Kind::kBytes: return kIdBytes;
    case Kind::kString: return kIdString;
    case Kind::kComplex: return kIdComplex;
    default: {
      auto it = ids.find(&t);
      return it == ids.end() ? 0 : it->second;
    }
  }
}

// Builds a value shaped like wireType with exactly one field set. For example, a slice with id 30
// of ints becomes {SliceT: {CommonType: {Name, Id: 30}, Elem: int id}}. Any kind not listed,
// opaque included, is described as BinaryMarshalerT.
Value DescribeType(const TypeDesc& t, const std::map<const TypeDesc*, int32_t>& ids) {
  Value common = Value::Struct();
  common.Add("Name", Value::String(t.name)).Add("Id", Value::Int(IdOf(t, ids)));
  Value inner = Value::Struct();
  inner.Add("CommonType", std::move(common));
  Value desc = Value::Struct();
  switch (t.kind) {
    case Kind::kArray:
      inner.Add("Elem", Value::Int(IdOf(*t.elem, ids))).Add("Len", Value::Int(t.len));
      desc.Add("ArrayT", std::move(inner));
      break;
    case Kind::kSlice:
      inner.Add("Elem", Value::Int(IdOf(*t.elem, ids)));
      desc.Add("SliceT", std::move(inner));
      break;
    case Kind::kMap:
      inner.Add("Key", Value::Int(IdOf(*t.key, ids))).Add("Elem", Value::Int(IdOf(*t.elem, ids)));
      desc.Add("MapT", std::move(inner));
      break;
    case Kind::kStruct: {
      Value fields = Value::Slice();
      for (const FieldDesc& f : t.fields) {
        Value fv = Value::Struct();
        fv.Add("Name", Value::String(f.name)).Add("Id", Value::Int(IdOf(*f.type, ids)));
        fields.items.push_back(std::move(fv));
      }
      inner.Add("Field", std::move(fields));
      desc.Add("StructT", std::move(inner));
      break;
    }
    default:
      desc.Add("BinaryMarshalerT", std::move(inner));
      break;
  }
  return desc;
}

Status EncodeValue(std::string& out, const TypeDesc& t, const Value& v, std::size_t depth,
                   const Limits& limits) {
  if (depth > limits.maxDepth) return Fail(err("value nested deeper than " + std::to_string(limits.maxDepth)));
  auto mismatch = [&] {
    return Fail(err(std::string("a ") + KindName(v.kind) + " value where the type is " + KindName(t.kind) +
                    (t.name.empty() ? "" : " " + t.name)));
  };
  // The kinds must match exactly, except that a slice value may be written for an array type; its
  // length is checked below.
  if (v.kind != t.kind && !(t.kind == Kind::kArray && v.kind == Kind::kSlice)) return mismatch();
  switch (t.kind) {
    case Kind::kBool:
    case Kind::kUint:
      // A bool is written from v.u as an unsigned number; DecodeValue rejects anything but 0 or 1.
      wire::PutUint(out, v.u);
      return Ok();
    case Kind::kInt:
      wire::PutInt(out, v.i);
      return Ok();
    case Kind::kFloat:
      wire::PutFloat(out, v.f);
      return Ok();
    case Kind::kComplex:
      wire::PutFloat(out, v.f);
      wire::PutFloat(out, v.imag);
      return Ok();
    case Kind::kBytes:
    case Kind::kString:
    case Kind::kOpaque:
      wire::PutBytes(out, v.s);
      return Ok();
    case Kind::kSlice:
    case Kind::kArray:
      if (t.kind == Kind::kArray && static_cast<int64_t>(v.items.size()) != t.len) {
        return Fail(err("array of " + std::to_string(v.items.size()) + " elements where the type holds " +
                        std::to_string(t.len)));
      }
      // Arrays carry their count on the wire just as slices do, even though the type fixes it.
      wire::PutUint(out, v.items.size());
      for (const Value& e : v.items) {
        if (auto s = EncodeValue(out, *t.elem, e, depth + 1, limits); !s) return s;
      }
      return Ok();
    case Kind::kMap:
      // A map value is a flat list of items: key, value, key, value.
      if (v.items.size() % 2 != 0) return Fail(err("map value without an even number of items"));
      wire::PutUint(out, v.items.size() / 2);
      for (std::size_t i = 0; i < v.items.size(); i += 2) {
        if (auto s = EncodeValue(out, *t.key, v.items[i], depth + 1, limits); !s) return s;
        if (auto s = EncodeValue(out, *t.elem, v.items[i + 1], depth + 1, limits); !s) return s;
      }
      return Ok();
    case Kind::kStruct: {
      // Unknown field names are rejected before any byte of this struct is written.
      for (const Value& f : v.items) {
        bool known = false;
        for (const FieldDesc& d : t.fields) known = known || d.name == f.name;
        if (!known) return Fail(err("field " + f.name + " is not in type " + t.name));
      }
      int64_t last = -1;
      for (std::size_t i = 0; i < t.fields.size(); ++i) {
        const Value* f = v.Field(t.fields[i].name);
        // Absent and zero fields are left out entirely, and the deltas let the reader skip over
        // them.
        if (f == nullptr || f->IsZero()) continue;
        // last starts at -1, so the first delta is at least 1 and never the 0 that ends the
        // struct. For example, with fields 0 and 2 set, the deltas are 1 and 2, followed by the 0
        // terminator.
        wire::PutUint(out, static_cast<uint64_t>(static_cast<int64_t>(i) - last));
        last = static_cast<int64_t>(i);
        if (auto s = EncodeValue(out, *t.fields[i].type, *f, depth + 1, limits); !s) {
          return Fail(s.error().Wrap("field " + t.fields[i].name));
        }
      }
      wire::PutUint(out, 0);
      return Ok();
    }
    // kInvalid falls through to the mismatch error.
    case Kind::kInvalid:
      break;
  }
  return mismatch();
}

namespace {

// Rejects a count above the configured limit, or above the bytes left, before any memory is sized
// from it.
Status checkCount(uint64_t n, const wire::Buf& b, const Limits& limits) {
  if (n > limits.maxElements) {
    return Fail(err("list of " + std::to_string(n) + " elements exceeds the limit of " +
                    std::to_string(limits.maxElements)));
  }
  // Every element takes at least one byte, so a count beyond the bytes left
  // is corrupt; checking it here keeps a lying count from reserving memory.
  if (n > b.Remaining()) return Fail(err("list of " + std::to_string(n) + " elements in a shorter message"));
  return Ok();
}

}  // namespace

// Appends each field present on the wire to out.items in wire order; fields the stream left out
// are simply absent from out. The stream ends the struct with delta 0.
Status DecodeStruct(wire::Buf& b, const WireType& t, const TypeLookup& lookup, const Limits& limits,
                    std::size_t depth, Value& out) {
  out.kind = Kind::kStruct;
  int64_t field = -1;
  for (;;) {
    auto delta = b.Uint();
    if (!delta) return Fail(delta.error());
    if (*delta == 0) return Ok();
    // Comparing delta with the field count first keeps the int64 cast of a huge delta from turning
    // negative. The second test catches a sum that passes the last field.
    if (*delta > t.fields.size() || field + static_cast<int64_t>(*delta) >= static_cast<int64_t>(t.fields.size())) {
      return Fail(err("field number out of range in a value of " + t.name));
    }
    field += static_cast<int64_t>(*delta);
    const auto& [name, id] = t.fields[static_cast<std::size_t>(field)];
    Value fv;
    if (auto s = DecodeValue(b, id, lookup, limits, depth + 1, fv); !s) {
      return Fail(s.error().Wrap("field " + name));
    }
    // The name is set only after decoding, because DecodeValue assigns whole values such as
    // Value::Int over fv, which would wipe a name set earlier.
    fv.name = name;
    out.items.push_back(std::move(fv));
  }
}

Status DecodeValue(wire::Buf& b, int32_t id, const TypeLookup& lookup, const Limits& limits,
                   std::size_t depth, Value& out) {
  if (depth > limits.maxDepth) return Fail(err("value nested deeper than " + std::to_string(limits.maxDepth)));
  // The fixed ids are decoded directly; any other id has to be resolved through lookup.
  switch (id) {
    case kIdBool: {
      auto u = b.Uint();
      if (!u) return Fail(u.error());
      // Only 0 and 1 are valid booleans.
      if (*u > 1) return Fail(err("invalid boolean " + std::to_string(*u)));
      out = Value::Bool(*u != 0);
      return Ok();
    }
    case kIdInt: {
      auto i = b.Int();
      if (!i) return Fail(i.error());
      out = Value::Int(*i);
      return Ok();
    }
    case kIdUint: {
      auto u = b.Uint();
      if (!u) return Fail(u.error());
      out = Value::Uint(*u);
      return Ok();
    }
    case kIdFloat: {
      auto f = b.Float();
      if (!f) return Fail(f.error());
      out = Value::Float(*f);
      return Ok();
    }
    case kIdComplex: {
      auto re = b.Float();
      if (!re) return Fail(re.error());
      auto im = b.Float();
      if (!im) return Fail(im.error());
      out.kind = Kind::kComplex;
      out.f = *re;
      out.imag = *im;
      return Ok();
    }
    case kIdBytes:
    case kIdString: {
      auto s = b.Bytes();
      if (!s) return Fail(s.error());
      out = id == kIdBytes ? Value::Bytes(*s) : Value::String(*s);
      return Ok();
    }
    case kIdInterface:
      return Fail(err("interface values are not supported"));
    default:
      break;
  }
  // lookup may return nullptr for an id it does not know, and that becomes an error.
  const WireType* t = lookup(id);
  if (t == nullptr) return Fail(err("unknown type id " + std::to_string(id)));
  switch (t->kind) {
    case Kind::kStruct:
      return DecodeStruct(b, *t, lookup, limits, depth, out);
    case Kind::kSlice:
    case Kind::kArray: {
      auto n = b.Uint();
      if (!n) return Fail(n.error());
      if (auto s = checkCount(*n, b, limits); !s) return s;
      // An array's count must equal the length fixed by its type.
      if (t->kind == Kind::kArray && static_cast<int64_t>(*n) != t->len) {
        return Fail(err("array length " + std::to_string(*n) + " differs from its type's " + std::to_string(t->len)));
      }
      out.kind = t->kind;
      // checkCount has bounded n by the bytes left, so this resize cannot be driven by a huge,
      // lying count.
      out.items.resize(*n);
      for (Value& e : out.items) {
        if (auto s = DecodeValue(b, t->elem, lookup, limits, depth + 1, e); !s) return s;
      }
      return Ok();
    }
    case Kind::kMap: {
      auto n = b.Uint();
      if (!n) return Fail(n.error());
      if (auto s = checkCount(*n, b, limits); !s) return s;
      // Each entry needs at least a key byte and a value byte. Bounding n by half the bytes left
      // also keeps n * 2 from overflowing in the resize.
      if (*n > b.Remaining() / 2) return Fail(err("map of " + std::to_string(*n) + " entries in a shorter message"));
      out.kind = Kind::kMap;
      out.items.resize(*n * 2);
      for (std::size_t i = 0; i < out.items.size(); i += 2) {
        if (auto s = DecodeValue(b, t->key, lookup, limits, depth + 1, out.items[i]); !s) return s;
        if (auto s = DecodeValue(b, t->elem, lookup, limits, depth + 1, out.items[i + 1]); !s) return s;
      }
      return Ok();
    }
    case Kind::kOpaque: {
      auto s = b.Bytes();
      if (!s) return Fail(s.error());
      out.kind = Kind::kOpaque;
      out.s = std::string(*s);
      return Ok();
    }
    // Any other kind stored under a looked-up id is refused.
    default:
      return Fail(err("unknown type id " + std::to_string(id)));
  }
}

namespace {

// An absent field reads as 0, which matches the encoder leaving out zero fields.
int64_t intField(const Value& v, std::string_view name) {
  const Value* f = v.Field(name);
  return f ? f->i : 0;
}

Result<int32_t> typeIdField(const Value& v, std::string_view name) {
  int64_t id = intField(v, name);
  // Rejects 0 (which is also what an absent field reads as), negative ids, ids beyond int32 and
  // the interface id. The fixed ids of the basic kinds pass.
  if (id <= 0 || id > std::numeric_limits<int32_t>::max() || id == kIdInterface) {
    return Fail(err("invalid type id " + std::to_string(id) + " in a type description"));
  }
  return static_cast<int32_t>(id);
}

}  // namespace

// desc is a decoded wireType value; since zero fields are left out, a valid description has
// exactly one item, and that item's name says which kind it is.
Result<WireType> ToWireType(const Value& desc, int32_t id, const Limits& limits) {
  if (desc.items.size() != 1) return Fail(err("type description of type id " + std::to_string(id) +
                                              " does not describe exactly one type"));
  const Value& inner = desc.items[0];
  WireType w;
  if (const Value* common = inner.Field("CommonType")) {
    if (const Value* n = common->Field("Name")) w.name = n->s;
    // The Id inside the description must equal the id it arrived under; an absent Id reads as 0
    // and fails here.
    if (intField(*common, "Id") != id) {
      return Fail(err("type description of type id " + std::to_string(id) + " names another id"));
    }
  } else {
    return Fail(err("type description of type id " + std::to_string(id) + " without its name and id"));
  }
  const std::string& which = inner.name;
  if (which == "ArrayT" || which == "SliceT") {
    w.kind = which == "ArrayT" ? Kind::kArray : Kind::kSlice;
    auto e = typeIdField(inner, "Elem");
    if (!e) return Fail(e.error());
    w.elem = *e;
    // Len is read for slices too; it stays 0 when absent.
    w.len = intField(inner, "Len");
    if (w.len < 0) return Fail(err("negative array length in a type description"));
  } else if (which == "MapT") {
    w.kind = Kind::kMap;
    auto k = typeIdField(inner, "Key");
    if (!k) return Fail(k.error());
    auto e = typeIdField(inner, "Elem");
    if (!e) return Fail(e.error());
    w.key = *k;
    w.elem = *e;
  } else if (which == "StructT") {
    w.kind = Kind::kStruct;
    if (const Value* fields = inner.Field("Field")) {
      // The number of fields is bounded before they are copied.
      if (fields->items.size() > limits.maxElements) return Fail(err("struct type with too many fields"));
      for (const Value& f : fields->items) {
        auto fid = typeIdField(f, "Id");
        if (!fid) return Fail(fid.error());
        const Value* n = f.Field("Name");
        // A field without a Name gets an empty name.
        w.fields.emplace_back(n ? n->s : std::string(), *fid);
      }
    }
  } else {
    // Any other field, such as GobEncoderT, BinaryMarshalerT or TextMarshalerT, makes the type
    // opaque.
    w.kind = Kind::kOpaque;
  }
  return w;
}

}  // namespace bw::recordstream::internal
