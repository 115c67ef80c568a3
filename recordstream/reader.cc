/*
 * Turns a Source's bytes into Values: readMessage cuts the stream into length-prefixed messages,
 * buffering reads in chunks, and Next decodes each one. A message with a negative id is a type
 * description, decoded with the bootstrap table and kept in types_ under the negated id. Any other
 * id names a value, decoded against types_. Next loops past descriptions, so each call yields one
 * value or an error.
 */
#include "recordstream/reader.h"

#include <utility>

#include "recordstream/codec_internal.h"
#include "recordstream/wire.h"

namespace bw::recordstream {

namespace {
Error err(std::string text) { return Error("recordstream: " + std::move(text)); }
constexpr std::size_t kChunk = 64 * 1024;
}  // namespace

Reader::Reader(Source& source, Limits limits) : source_(source), limits_(limits) {}

// Pointers into types_ stay valid as later descriptions are added, since an unordered_map never
// moves its elements.
const WireType* Reader::lookup(int32_t id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

Result<std::string> Reader::readMessage() {
  // Reads ahead in chunks (a message's length and its bytes usually arrive
  // together), but never keeps more than one message plus one chunk.
  auto fill = [&](std::size_t want) -> Result<bool> {
    while (buf_.size() - pos_ < want) {
      // Drop consumed bytes first, so the buffer holds at most the unread part plus one read.
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      std::size_t old = buf_.size();
      // pos_ is 0 here, so want - old is the shortfall; e.g. want 100000 with 10 bytes buffered
      // asks for 99990 at once.
      std::size_t chunk = std::max(kChunk, want - old);
      buf_.resize(old + chunk);
      auto n = source_.Read(buf_.data() + old, chunk);
      // Shrink back to what actually arrived before checking for failure, so buf_ never holds
      // unfilled bytes.
      buf_.resize(old + (n ? *n : 0));
      if (!n) return Fail(n.error());
      if (*n == 0) return false;
    }
    return true;
  };
  uint64_t len = 0;
  std::size_t needed = 1;
  for (;;) {
    auto got = wire::PeekUint(std::string_view(buf_).substr(pos_), len, needed);
    if (!got) return Fail(got.error());
    if (*got > 0) {
      pos_ += *got;
      break;
    }
    // With nothing pending, the stream ended cleanly between messages (kEOF); otherwise it ended
    // inside a length.
    bool atStart = buf_.size() == pos_;
    auto more = fill(needed);
    if (!more) return Fail(more.error());
    if (!*more) {
      if (atStart) return Fail(errors::kEOF);
      return Fail(err("unexpected end of stream"));
    }
  }
  if (len == 0) return Fail(err("empty message"));
  if (len > limits_.maxMessageBytes) {
    return Fail(err("message of " + std::to_string(len) + " bytes exceeds the limit of " +
                    std::to_string(limits_.maxMessageBytes)));
  }
  auto more = fill(len);
  if (!more) return Fail(more.error());
  if (!*more) return Fail(err("unexpected end of stream"));
  std::string msg = buf_.substr(pos_, len);
  pos_ += len;
  return msg;
}

Result<Value> Reader::Next() {
  last_ = nullptr;
  internal::TypeLookup userTypes = [this](int32_t id) { return lookup(id); };
  internal::TypeLookup bootTypes = [](int32_t id) { return internal::BootstrapType(id); };
  for (;;) {
    auto msg = readMessage();
    if (!msg) return Fail(msg.error());
    wire::Buf b(*msg);
    auto id = b.Int();
    if (!id) return Fail(id.error());
    if (*id < 0) {
      // Only ids from -65 downward are descriptions; e.g. -9 would name id 9, below kFirstUserId,
      // and anything under -0x7fffffff could not be negated into an int32_t.
      if (*id < -int64_t{0x7fffffff} || -*id < kFirstUserId) {
        // Named by its magnitude in unsigned arithmetic: the smallest id has
        // no positive counterpart.
        const uint64_t magnitude = uint64_t{0} - static_cast<uint64_t>(*id);
        return Fail(err("type description for invalid type id " + std::to_string(magnitude)));
      }
      int32_t tid = static_cast<int32_t>(-*id);
      if (types_.count(tid)) return Fail(err("duplicate type description for type id " + std::to_string(tid)));
      if (types_.size() >= limits_.maxTypes) {
        return Fail(err("more than " + std::to_string(limits_.maxTypes) + " type descriptions"));
      }
      Value desc;
      if (auto s = internal::DecodeValue(b, internal::WireTypeId(), bootTypes, limits_, 0, desc); !s) {
        return Fail(s.error());
      }
      if (b.Remaining() != 0) return Fail(err("extra data after a type description"));
      auto w = internal::ToWireType(desc, tid, limits_);
      if (!w) return Fail(w.error());
      types_.emplace(tid, std::move(*w));
      // A description yields no value; go on to the next message.
      continue;
    }
    if (*id > 0x7fffffff) return Fail(err("invalid type id " + std::to_string(*id)));
    int32_t tid = static_cast<int32_t>(*id);
    Value v;
    const WireType* t = lookup(tid);
    // Anything but a described struct, built-in ids included, takes the single-value path.
    if (t != nullptr && t->kind == Kind::kStruct) {
      if (auto s = internal::DecodeStruct(b, *t, userTypes, limits_, 0, v); !s) return Fail(s.error());
    } else {
      // A value that is not a struct comes as a struct's single field.
      auto delta = b.Uint();
      if (!delta) return Fail(delta.error());
      if (*delta != 0) return Fail(err("corrupt value: non-zero field number for a single value"));
      if (auto s = internal::DecodeValue(b, tid, userTypes, limits_, 0, v); !s) return Fail(s.error());
    }
    if (b.Remaining() != 0) return Fail(err("extra data after a value"));
    // Null for a built-in type, since only described types live in types_.
    last_ = t;
    return v;
  }
}

}  // namespace bw::recordstream
