#pragma once
// Bounds on what a peer may send; a stream that passes one fails with a
// clear error instead of exhausting memory or the stack.

#include <cstddef>

namespace bw::recordstream {

struct Limits {
  // Bytes of one message (a type description or one record). Sample texts
  // and plans are the large part of a record.
  std::size_t maxMessageBytes = 8u << 20;
  // Type descriptions in one stream.
  std::size_t maxTypes = 1024;
  // Nesting of lists, maps and structs inside one value.
  std::size_t maxDepth = 32;
  // Elements of one list or map (and fields of one struct type).
  std::size_t maxElements = 1u << 20;
};

}  // namespace bw::recordstream
