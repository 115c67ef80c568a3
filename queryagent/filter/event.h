#pragma once
// What the sample filters see of one captured query execution. Sources that
// do not know a value answer its zero value (empty text, 0, false).
//
// Texts and tag lists are views into the event: valid while the event lives
// and is not changed. Implementations must be safe to read from the task
// that owns the event; events are not shared between tasks while in use.

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/digest/digest.h"

namespace bw::queryagent::filter {

using TimePoint = std::chrono::system_clock::time_point;

class Event {
 public:
  virtual ~Event() = default;
  // Kind of execution; the filters accept only "query" and "execute".
  virtual std::string_view Action() const = 0;
  virtual std::string_view Database() const = 0;
  virtual std::chrono::nanoseconds Duration() const = 0;
  // Empty when the execution succeeded.
  virtual std::string_view Error() const = 0;
  virtual bool IsCursorOp() const = 0;
  // The client host the execution came from.
  virtual std::string_view Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  // Name-value pairs from the statement's comments.
  virtual std::span<const core::digest::Tag> Tags() const = 0;
  virtual std::string_view Text() const = 0;
  virtual bool TextIsEmpty() const = 0;
  // The source kept only the start of the text (a server's or a reader's
  // length limit), or could not tell where the statement starts or ends:
  // the text is not the statement as it ran. Such a source hides, itself,
  // what it cannot vouch for (the literals of what it kept, since what it
  // left out may hold a secret word) and gives the text as it may go.
  virtual bool TextIsCut() const { return false; }
  virtual TimePoint Timestamp() const = 0;
  virtual std::string_view User() const = 0;
  virtual uint32_t Warnings() const = 0;
};

}  // namespace bw::queryagent::filter
