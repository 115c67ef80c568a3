#pragma once
// The query log: one CSV row per digest the digest queue newly accepted,
// "<timestamp>,<query id>,<digest>,<statement text>". A statement text
// that may carry a secret is written as a sample sends it, its literals,
// numbers and comment bodies hidden (core::sqltext::HideSecrets); texts are
// still the application's, so the file is made readable by its owner only,
// is never followed through a symbolic link, and fields are quoted so that
// no text can end a row early or forge one.
//
// Write may be called from one task at a time (the sampling task).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace bw::dbagent {

class QueryLog {
 public:
  ~QueryLog();
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  // Appends one row with a single write; the text as above.
  Status Write(std::chrono::system_clock::time_point ts, uint64_t id, std::string_view digest,
               std::string_view text);

 private:
  friend Result<std::unique_ptr<QueryLog>> OpenQueryLog(const std::string& path);
  explicit QueryLog(int fd) : fd_(fd) {}
  int fd_;
};

// Opens (creating it with mode 0600) the file for appending; refuses a
// symbolic link.
Result<std::unique_ptr<QueryLog>> OpenQueryLog(const std::string& path);

// One CSV field: as it is, or in double quotes with inner quotes doubled
// when it holds a quote, a comma, a carriage return or a line feed.
std::string CSVField(std::string_view s);

}  // namespace bw::dbagent
