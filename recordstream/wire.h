#pragma once
// The primitive encodings of the typed record stream. Internal to
// recordstream (and its tests and fuzz target).
//
// Unsigned integers: below 128 one byte; otherwise one byte holding the
// negated count of the bytes that follow, then the value big-endian without
// leading zero bytes. Signed integers are folded into unsigned ones (the sign
// in the low bit). Floats are their IEEE 754 bits with the bytes reversed,
// sent as an unsigned integer, so common values are short. Texts and byte
// sequences are a length and the bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace bw::recordstream::wire {

void PutUint(std::string& out, uint64_t v);
void PutInt(std::string& out, int64_t v);
void PutFloat(std::string& out, double v);
void PutBytes(std::string& out, std::string_view b);

// Reads primitives from one message; every read checks the bytes left.
class Buf {
 public:
  explicit Buf(std::string_view data) : data_(data) {}
  Result<uint64_t> Uint();
  Result<int64_t> Int();
  Result<double> Float();
  Result<std::string_view> Bytes();
  std::size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Decodes the unsigned integer at the start of data (the message length
// prefix). Returns the number of bytes it takes, 0 when data is too short to
// tell, or an error when the encoding is invalid. needed is set to the total
// length of the encoding as soon as the first byte is known.
Result<std::size_t> PeekUint(std::string_view data, uint64_t& value, std::size_t& needed);

}  // namespace bw::recordstream::wire
