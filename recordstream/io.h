#pragma once
// Byte streams under the record reader and writer: a file descriptor (the
// agent link's socket) or memory (tests, saved state).

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace bw::recordstream {

class Source {
 public:
  virtual ~Source() = default;
  // Reads up to n bytes into buf; 0 means the end of the stream. Blocks until
  // at least one byte is there.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of data or fails.
  virtual Status Write(std::string_view data) = 0;
};

// Reads and writes a descriptor the caller owns (it stays open). A blocked
// read or write ends when another task shuts the socket down (shutdown(2)),
// which is how the agent link stops its handlers. Writes to a socket never
// raise SIGPIPE. One reader and one writer may use the same descriptor from
// two tasks at once.
class FdSource final : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  int fd_;
};

class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
};

// Memory. StringSource reads a copy of what it was given.
class StringSource final : public Source {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class StringSink final : public Sink {
 public:
  Status Write(std::string_view data) override {
    data_.append(data);
    return Ok();
  }
  const std::string& Data() const { return data_; }
  void Clear() { data_.clear(); }

 private:
  std::string data_;
};

}  // namespace bw::recordstream
