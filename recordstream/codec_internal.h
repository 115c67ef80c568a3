#pragma once
// The value codec shared by the reader and the writer. Internal.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "recordstream/limits.h"
#include "recordstream/types.h"
#include "recordstream/value.h"
#include "recordstream/wire.h"

namespace bw::recordstream::internal {

// The description of a type description, as described types are sent.
const TypeDesc& WireTypeDesc();

// Numbers the described (non-built-in) types reachable from t that ids does
// not hold yet, depth first with the outer type first, starting at next;
// appends each newly numbered type to order.
void NumberTypes(const TypeDesc& t, std::map<const TypeDesc*, int32_t>& ids, int32_t& next,
                 std::vector<const TypeDesc*>& order);

// The type number of t (built-in or as numbered in ids).
int32_t IdOf(const TypeDesc& t, const std::map<const TypeDesc*, int32_t>& ids);

// The type description of t as a value of WireTypeDesc().
Value DescribeType(const TypeDesc& t, const std::map<const TypeDesc*, int32_t>& ids);

// Appends v, a value of type t. A struct writes its fields present in v that
// are not zero, in t's field order; fields v holds that t lacks are an error.
Status EncodeValue(std::string& out, const TypeDesc& t, const Value& v, std::size_t depth,
                   const Limits& limits);

using TypeLookup = std::function<const WireType*(int32_t)>;

// Reads one value of type id.
Status DecodeValue(wire::Buf& b, int32_t id, const TypeLookup& lookup, const Limits& limits,
                   std::size_t depth, Value& out);

// Reads the fields of a struct value (up to its end mark) into out.
Status DecodeStruct(wire::Buf& b, const WireType& t, const TypeLookup& lookup, const Limits& limits,
                    std::size_t depth, Value& out);

// The bootstrap table that describes type descriptions themselves.
const WireType* BootstrapType(int32_t id);
int32_t WireTypeId();

// Converts a decoded type description to a WireType; errors for a
// description that is not exactly one kind of type.
Result<WireType> ToWireType(const Value& desc, int32_t id, const Limits& limits);

}  // namespace bw::recordstream::internal
