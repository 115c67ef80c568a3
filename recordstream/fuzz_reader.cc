// libFuzzer target (scripts/fuzz.sh): any bytes read as a record stream, as
// the sibling agent's socket would deliver them, end in a value or an error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api-client/records_stream.h"
#include "recordstream/io.h"
#include "recordstream/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bw;
  recordstream::StringSource src(std::string(reinterpret_cast<const char*>(data), size));
  recordstream::Reader reader(src, recordstream::Limits{.maxMessageBytes = 1 << 16,
                                                        .maxTypes = 64,
                                                        .maxDepth = 16,
                                                        .maxElements = 1 << 12});
  for (int i = 0; i < 64; ++i) {
    if (!api_client::ReadQuerySample(reader)) break;
  }
  return 0;
}
