#pragma once
// RDS log files on the fake AWS endpoint (test support; never shipped):
// DescribeDBLogFiles and DownloadDBLogFilePortion of one DB instance,
// answered the way the service answers them as far as the agent relies on
// it.
//
//  - Markers are "<file id>:<byte offset>"; a file gets a new id when it is
//    rotated. A download without a marker returns the file's last
//    NumberOfLines lines and a marker at its end; with a marker of another
//    file id it returns nothing and the same marker; a marker without ":"
//    is an offset in the file.
//  - A portion is up to NumberOfLines lines from the marker; one longer
//    than the portion limit is cut there and ends with
//    "\n [Your log message was truncated]\n", while its marker still points
//    after every line asked for (the caller must correct it).
//  - A portion that touches a binary stretch of the file fails with
//    InvalidParameterValue "... contains binary data ...".
//  - Throttle(n) answers the next n calls with Throttling; Gone() answers
//    every call with DBInstanceNotFound.
//
// Every member may be called from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fakeaws/server.h"

namespace bw::testing::fakeaws {

inline constexpr char kTruncationNotice[] = "\n [Your log message was truncated]\n";
inline constexpr char kBinaryDataMessage[] =
    "This file contains binary data and should be downloaded instead of viewed.";

class RDSLogs {
 public:
  // Registers the two operations on server, for the DB instance named.
  // Both must outlive every request the server still answers.
  RDSLogs(Server& server, std::string instance);
  RDSLogs(const RDSLogs&) = delete;
  RDSLogs& operator=(const RDSLogs&) = delete;

  // Appends text to the file (made when new); it becomes the file written
  // last.
  void Append(const std::string& name, std::string_view text);
  // Appends bytes that downloads refuse as binary data.
  void AppendBinary(const std::string& name, std::string_view bytes);
  // The file's text moves to rotated; the file starts empty with a new id.
  void Rotate(const std::string& name, const std::string& rotated);
  // Portions longer than this are cut (default 1 MB).
  void SetPortionLimit(size_t bytes);
  void Throttle(int calls);
  void Gone();

  size_t Size(const std::string& name) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace bw::testing::fakeaws
