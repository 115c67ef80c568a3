#pragma once
// Reads the typed record stream: type descriptions are absorbed as they come,
// values are returned one by one.
//
//   recordstream::FdSource src(fd);
//   recordstream::Reader r(src);          // default Limits
//   auto sample = api_client::ReadQuerySample(r);   // api-client/records_stream.h
//
// Every message is length-prefixed and checked against Limits before it is
// read into memory; nesting and counts inside it are checked while decoding.
// Any malformed input gives an error starting "recordstream: " (never a
// crash); after an error the stream is out of step and the reader should be
// dropped. A Reader is used by one task at a time.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "errors/errors.h"
#include "recordstream/io.h"
#include "recordstream/limits.h"
#include "recordstream/types.h"
#include "recordstream/value.h"

namespace bw::recordstream {

class Reader {
 public:
  explicit Reader(Source& source, Limits limits = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next value. errors::kEOF when the stream ends cleanly between
  // messages; "recordstream: unexpected end of stream" when it ends inside
  // one. A struct value holds the fields it carried, named as the writer
  // named them.
  Result<Value> Next();

  // The description of the last value's type: its name and, for a struct,
  // the names of all the fields the writer's type has (present or not).
  // Valid until the next call of Next.
  const WireType* LastType() const { return last_; }

 private:
  Result<std::string> readMessage();
  const WireType* lookup(int32_t id) const;

  Source& source_;
  Limits limits_;
  std::unordered_map<int32_t, WireType> types_;
  const WireType* last_ = nullptr;
  std::string buf_;     // bytes read from the source and not yet used
  std::size_t pos_ = 0;
};

}  // namespace bw::recordstream
