#pragma once
// Writes the typed record stream: the first value of each type is preceded by
// the description of that type and of the types inside it, each sent once
// per stream; then values, one message each.
//
//   recordstream::FdSink sink(fd);
//   recordstream::Writer w(sink);
//   w.Write(myType, value);   // see common/metric_agent_data.h for a typed helper
//
// A Writer is used by one task at a time; one Writer per stream (a new stream
// on a new connection starts with a new Writer, so descriptions are sent
// again).

#include <cstdint>
#include <map>
#include <string>

#include "errors/errors.h"
#include "recordstream/io.h"
#include "recordstream/limits.h"
#include "recordstream/value.h"

namespace bw::recordstream {

class Writer {
 public:
  explicit Writer(Sink& sink, Limits limits = {});
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes v as a value of type t (sending descriptions first when needed).
  // A value that does not fit t, or a message above Limits.maxMessageBytes,
  // is an error and nothing is written; a failed Sink write is returned as
  // it came (the stream is then broken).
  Status Write(const TypeDesc& t, const Value& v);

 private:
  Status send(const std::string& payload);

  Sink& sink_;
  Limits limits_;
  std::map<const TypeDesc*, int32_t> ids_;
  int32_t next_;
};

}  // namespace bw::recordstream
