/*
 * Saves a Deriver's reading as one message of the typed record stream and restores it.
 * MarshalBinary wraps PrevVal and PrevTs in a DeriverPrivate record, nests that in a DeriverWrap
 * record, and writes it with its type descriptions into a string. UnmarshalBinary reads one value
 * back under fixed size limits and checks each field's kind. It builds the new state in a local
 * record and assigns it only once every check has passed, so an error leaves the deriver as it
 * was.
 */
#include <limits>
#include <string>

#include "core/telemetry/timeseries/deriver.h"
#include "recordstream/reader.h"
#include "recordstream/writer.h"

namespace bw::core::telemetry::timeseries {

namespace {

using recordstream::Kind;
using recordstream::TypeDesc;
using recordstream::Value;

const TypeDesc& privateType() {
  // Function-local statics are built once, on first use, and later calls get the same description;
  // the field names here must match the names UnmarshalBinary looks up.
  static const TypeDesc t =
      TypeDesc::StructOf("DeriverPrivate", {{"PrevVal", &TypeDesc::Float()}, {"PrevTs", &TypeDesc::Uint()}});
  return t;
}
const TypeDesc& wrapType() {
  static const TypeDesc t = TypeDesc::StructOf("DeriverWrap", {{"Private", &privateType()}});
  return t;
}

Error bad(const std::string& why) { return Error("deriver: " + why); }

}  // namespace

Result<std::string> Deriver::MarshalBinary() const {
  Value p = Value::Struct();
  // PrevTs is saved as its plain unsigned second, so a fresh deriver saves 0 and restores as
  // fresh.
  p.Add("PrevVal", Value::Float(state_.PrevVal)).Add("PrevTs", Value::Uint(state_.PrevTs.Seconds()));
  Value w = Value::Struct();
  w.Add("Private", std::move(p));
  recordstream::StringSink sink;
  recordstream::Writer writer(sink);
  // A writer error is passed on unchanged, and no partial bytes are returned.
  if (auto s = writer.Write(wrapType(), w); !s) return Fail(s.error());
  return sink.Data();
}

Status Deriver::UnmarshalBinary(std::string_view data) {
  // The source gets its own copy of the bytes, so the caller's view only has to live for this
  // call.
  recordstream::StringSource src{std::string(data)};
  recordstream::Reader reader(src, recordstream::Limits{.maxMessageBytes = 4096,
                                                        .maxTypes = 16,
                                                        .maxDepth = 4,
                                                        .maxElements = 64});
  auto v = reader.Next();
  // Empty or fully consumed input ends in EOF, which is reported as having no saved state.
  if (!v) return Fail(v.error().Is(errors::kEOF) ? bad("no saved state") : v.error());
  if (v->kind != Kind::kStruct) return Fail(bad("saved state is not a record"));
  // Starts from defaults: a missing Private record or missing fields restore as 0. Fields with
  // other names are skipped.
  DeriverPrivate next;
  if (const Value* p = v->Field("Private")) {
    if (p->kind != Kind::kStruct) return Fail(bad("field Private is not a record"));
    for (const Value& f : p->items) {
      if (f.name == "PrevVal") {
        if (f.kind != Kind::kFloat) return Fail(bad("field PrevVal is not a float"));
        next.PrevVal = f.f;
      } else if (f.name == "PrevTs") {
        // A value above 32 bits is refused rather than cut down to its low bits.
        if (f.kind != Kind::kUint || f.u > std::numeric_limits<uint32_t>::max()) {
          return Fail(bad("field PrevTs is not a second"));
        }
        next.PrevTs = ts::Ts(static_cast<uint32_t>(f.u));
      }
    }
  }
  state_ = next;
  return Ok();
}

}  // namespace bw::core::telemetry::timeseries
