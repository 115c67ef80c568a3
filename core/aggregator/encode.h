#pragma once
// The two wire forms of observations for the aggregator agent. Pure
// functions, safe from any thread.
//
// Text line: "[host ]name value type", host only when above 0; the value in
// the shortest plain decimal that reads back as the same double (no
// exponent); a 't' value (nanoseconds) divided by 1000 and followed by "us".
//   {7, "q.count", 3, 'g'}  ->  "7 q.count 3 g"
//   {0, "x", 2500, 't'}     ->  "x 2.5us t"
//
// Binbuf message: all integers unsigned big-endian.
//   header (16 bytes): total length (2), observation count N (2),
//                      host of the first observation (8), its timestamp (4)
//   N records:         value as IEEE 754 binary64 bits (8), type letter (1),
//                      name length L (1), name (L)

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace bw::core::aggregator {

inline constexpr size_t kBinbufHeaderBytes = 16;
inline constexpr size_t kBinbufRecordFixedBytes = 10;
// The longest name the one-byte length field can carry.
inline constexpr size_t kMaxBinbufNameBytes = 255;
// Message limits: one datagram, and one write on a stream transport.
inline constexpr size_t kMaxDatagramBytes = 508;
inline constexpr size_t kMaxStreamMessageBytes = 7735;

// Appends the text line of point p of host (without a line end) to out. A
// type letter other than 'c', 'd', 'g' and 't' is a caller bug: throws
// std::logic_error "unimplemented type<letter>".
void EncodePoint(std::string& out, uint64_t host, const telemetry::Specimen& p);
// The same for an observation.
void EncodeObservation(std::string& out, const telemetry::Observation& o);

// Bytes one observation takes in a binbuf message.
inline size_t BinbufRecordBytes(const telemetry::Observation& o) {
  return kBinbufRecordFixedBytes + o.Name.size();
}

// Encodes the longest run of observations from the front of obs whose message
// fits buf (a message may fill it exactly) into the start of buf and returns
// how many it took; the message is the first BinbufMessageBytes(...) bytes.
// The first observation that does not fit ends the message. 0 when not even
// the first fits (or obs is empty); nothing is written then. An observation
// whose name is longer than kMaxBinbufNameBytes never fits. Host and
// timestamp of the header are the first observation's.
size_t EncodeObservationsBinbuf(std::span<const telemetry::Observation> obs, std::span<std::byte> buf);

// What EncodePointsBinbuf took from the front of its points: taken points
// in all, encoded of them into the message (none: no message written).
struct BinbufTake {
  size_t taken = 0;
  size_t encoded = 0;
};

// The same for points of one sample, read where they are (host and
// timestamp from the sample), except that a point whose name is longer than
// kMaxBinbufNameBytes is passed over instead of ending the message (taken,
// not encoded). The sender drops such points and reports them itself.
BinbufTake EncodePointsBinbuf(uint64_t host, ts::Ts timestamp, std::span<const telemetry::Specimen> points,
                              std::span<std::byte> buf);

// The length written in the header of the message at the start of buf.
size_t BinbufMessageBytes(std::span<const std::byte> buf);

}  // namespace bw::core::aggregator
