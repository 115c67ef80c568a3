/*
 * Maps MetricAgentData to and from recordstream values. Writing builds a struct Value with three
 * named fields and hands it to the writer with the shared type description. Reading takes the next
 * value, checks that it is a struct and copies the known fields by name.
 */
#include <limits>
#include <string>

#include "common/metric_agent_data.h"
#include "recordstream/reader.h"
#include "recordstream/writer.h"

namespace bw::common {

using recordstream::Kind;
using recordstream::TypeDesc;
using recordstream::Value;

const TypeDesc& MetricAgentDataType() {
  // A function-local static is built once, on first use, and the language makes that safe across
  // threads; every write passes the same TypeDesc object.
  static const TypeDesc t = TypeDesc::StructOf(
      "MetricAgentData", {{"Type", &TypeDesc::Uint()}, {"Name", &TypeDesc::String()}, {"Value", &TypeDesc::String()}});
  return t;
}

Status WriteMetricAgentData(recordstream::Writer& writer, const MetricAgentData& d) {
  Value v = Value::Struct();
  v.Add("Type", Value::Uint(d.Type)).Add("Name", Value::String(d.Name)).Add("Value", Value::String(d.Value));
  return writer.Write(MetricAgentDataType(), v);
}

Result<MetricAgentData> ReadMetricAgentData(recordstream::Reader& reader) {
  auto v = reader.Next();
  // Reader errors pass through unchanged, including EOF at the end of the stream.
  if (!v) return Fail(v.error());
  if (v->kind != Kind::kStruct) return Fail("recordstream: a record that is not a MetricAgentData");
  MetricAgentData d;
  // A missing field keeps its default (Type 0, empty text), an unknown name is skipped, and when a
  // name repeats the last value wins.
  for (const Value& f : v->items) {
    if (f.name == "Type") {
      if (f.kind != Kind::kUint) return Fail("recordstream: field Type: not an unsigned integer");
      d.Type = f.u;
    } else if (f.name == "Name" || f.name == "Value") {
      if (f.kind != Kind::kString) return Fail("recordstream: field " + f.name + ": not a text");
      (f.name == "Name" ? d.Name : d.Value) = f.s;
    }
  }
  return d;
}

}  // namespace bw::common
