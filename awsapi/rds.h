#pragma once
// The RDS operations the agent calls, on the query protocol.
//
// Fields the service may leave out of a reply are optional here, so a
// caller can tell an absent value from an empty one.
//
// Threads: a Client may be used from several tasks at once (its session
// is).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "awsapi/session.h"
#include "errors/errors.h"

namespace bw::awsapi::rds {

struct DescribeDBLogFilesInput {
  std::string DBInstanceIdentifier;
  std::string FilenameContains;               // "": not sent
  std::optional<int64_t> FileLastWritten;     // Unix milliseconds
  std::optional<int64_t> MaxRecords;
};

struct DescribeDBLogFilesDetails {
  std::optional<std::string> LogFileName;
  std::optional<int64_t> LastWritten;  // Unix milliseconds
  std::optional<int64_t> Size;
};

struct DescribeDBLogFilesOutput {
  std::vector<DescribeDBLogFilesDetails> DescribeDBLogFiles;
  std::optional<std::string> Marker;
};

struct DownloadDBLogFilePortionInput {
  std::string DBInstanceIdentifier;
  std::string LogFileName;
  std::optional<std::string> Marker;
  std::optional<int64_t> NumberOfLines;
};

struct DownloadDBLogFilePortionOutput {
  std::optional<std::string> LogFileData;
  std::optional<bool> AdditionalDataPending;
  std::optional<std::string> Marker;
};

// The log-file operations, apart so that their callers can be tested
// against a stand-in.
class LogFiles {
 public:
  virtual ~LogFiles() = default;
  virtual Result<DescribeDBLogFilesOutput> DescribeDBLogFiles(const DescribeDBLogFilesInput& in) = 0;
  virtual Result<DownloadDBLogFilePortionOutput> DownloadDBLogFilePortion(const DownloadDBLogFilePortionInput& in) = 0;
};

// Errors are the session's ("NoCredentialProviders: ...", "<Code>:
// <Message>" from the service with ServiceCode() <Code>) or
// "SerializationError: ..." for a reply that cannot be read.
class Client final : public LogFiles {
 public:
  explicit Client(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  Result<DescribeDBLogFilesOutput> DescribeDBLogFiles(const DescribeDBLogFilesInput& in) override;
  Result<DownloadDBLogFilePortionOutput> DownloadDBLogFilePortion(const DownloadDBLogFilePortionInput& in) override;

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace bw::awsapi::rds
