#pragma once
// One captured query execution, whatever its source (the slow log, the
// statement history). Every QueryEvent is also what the sample filters see.
// A source that does not know a value answers its zero value.
//
// Texts and tag lists are views into the event: valid while the event lives
// and is not changed.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "queryagent/filter/event.h"

namespace bw::proto::query {

class QueryEvent : public queryagent::filter::Event {
 public:
  virtual uint64_t AffectedRows() const = 0;
  virtual std::string_view ApplicationName() const = 0;
  // The server found no good index.
  virtual bool BadIndexFlag() const = 0;
  virtual std::string_view ConnectionId() const = 0;
  // The normalised statement text.
  virtual std::string_view Digest() const = 0;
  // The digest was cut at the digest length limit.
  virtual bool DigestIsTruncated() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  // The source excluded this execution.
  virtual bool IsBlacklisted() const = 0;
  virtual std::chrono::nanoseconds LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  // Why Text is empty, when the source knows.
  virtual std::string_view TextEmptyReason() const = 0;
  // The leading SQL verb of the digest.
  virtual std::string_view Verb() const = 0;
};

// Extra fields that travel with a query sample; an event may offer it
// besides QueryEvent (found with dynamic_cast).
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal() = default;
  virtual const std::map<std::string, std::string>& Internal() const = 0;
};

}  // namespace bw::proto::query
