/*
 * Turns typed values into length-prefixed messages on a Sink. Each type reachable from a written
 * type gets a number, and its description is sent before the value that needs it. ids_ and next_
 * keep that numbering across calls for the whole stream.
 */
#include "recordstream/writer.h"

#include <vector>

#include "recordstream/codec_internal.h"
#include "recordstream/wire.h"

namespace bw::recordstream {

Writer::Writer(Sink& sink, Limits limits) : sink_(sink), limits_(limits), next_(kFirstUserId) {}

Status Writer::send(const std::string& payload) {
  if (payload.size() > limits_.maxMessageBytes) {
    return Fail("recordstream: message of " + std::to_string(payload.size()) + " bytes exceeds the limit of " +
                std::to_string(limits_.maxMessageBytes));
  }
  std::string msg;
  // Leaves room for the payload plus the longest length prefix: one count byte and eight value
  // bytes.
  msg.reserve(payload.size() + 9);
  wire::PutUint(msg, payload.size());
  msg.append(payload);
  return sink_.Write(msg);
}

Status Writer::Write(const TypeDesc& t, const Value& v) {
  // Encode the value before any description goes out, so that a value that
  // does not fit leaves the stream as it was.
  std::map<const TypeDesc*, int32_t> ids = ids_;
  int32_t next = next_;
  std::vector<const TypeDesc*> fresh;
  internal::NumberTypes(t, ids, next, fresh);
  std::string value;
  wire::PutInt(value, internal::IdOf(t, ids));
  if (t.kind != Kind::kStruct) wire::PutUint(value, 0);
  if (auto s = internal::EncodeValue(value, t, v, 0, limits_); !s) return s;

  // The value encoded without error, so the new numbering is committed; a type enters ids_ only
  // after its description was sent.
  next_ = next;
  for (const TypeDesc* d : fresh) {
    std::string desc;
    // A description message starts with the negated id of the type it describes.
    wire::PutInt(desc, -static_cast<int64_t>(ids.at(d)));
    if (auto s = internal::EncodeValue(desc, internal::WireTypeDesc(), internal::DescribeType(*d, ids), 0,
                                       Limits{.maxMessageBytes = limits_.maxMessageBytes,
                                              .maxTypes = limits_.maxTypes,
                                              .maxDepth = 64,
                                              .maxElements = limits_.maxElements});
        !s) {
      return s;
    }
    if (auto s = send(desc); !s) return s;
    ids_[d] = ids.at(d);
  }
  return send(value);
}

}  // namespace bw::recordstream
