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
#include <string_view>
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

// The members of a DBInstance the agent reads.
struct DBInstance {
  std::string DBInstanceIdentifier;
  std::optional<std::string> DBInstanceClass;
  std::optional<std::string> Engine;
  std::optional<std::string> EngineVersion;
  std::optional<std::string> DBInstanceStatus;
  std::optional<std::string> EnhancedMonitoringResourceArn;
  std::optional<int64_t> MonitoringInterval;
  std::optional<bool> MultiAZ;
  std::optional<std::string> DBClusterIdentifier;
  std::optional<std::string> AvailabilityZone;

  static constexpr std::string_view kDumpName = "rds.DBInstance";
  template <typename F>
  void DumpFields(F&& field) const {
    field("DBInstanceIdentifier", DBInstanceIdentifier);
    field("DBInstanceClass", DBInstanceClass);
    field("Engine", Engine);
    field("EngineVersion", EngineVersion);
    field("DBInstanceStatus", DBInstanceStatus);
    field("EnhancedMonitoringResourceArn", EnhancedMonitoringResourceArn);
    field("MonitoringInterval", MonitoringInterval);
    field("MultiAZ", MultiAZ);
    field("DBClusterIdentifier", DBClusterIdentifier);
    field("AvailabilityZone", AvailabilityZone);
  }
};

// The members of a DBCluster the agent reads.
struct DBCluster {
  std::string DBClusterIdentifier;
  std::optional<std::string> Engine;
  std::optional<std::string> EngineVersion;
  std::optional<std::string> Status;
  std::optional<bool> MultiAZ;

  static constexpr std::string_view kDumpName = "rds.DBCluster";
  template <typename F>
  void DumpFields(F&& field) const {
    field("DBClusterIdentifier", DBClusterIdentifier);
    field("Engine", Engine);
    field("EngineVersion", EngineVersion);
    field("Status", Status);
    field("MultiAZ", MultiAZ);
  }
};

struct Tag {
  std::string Key;
  std::string Value;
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

  // DescribeDBInstances and DescribeDBClusters for one identifier: the
  // instances or clusters of the reply.
  Result<std::vector<DBInstance>> DescribeDBInstances(const std::string& db_instance_identifier);
  Result<std::vector<DBCluster>> DescribeDBClusters(const std::string& db_cluster_identifier);
  // The tags of the resource with this ARN, in reply order.
  Result<std::vector<Tag>> ListTagsForResource(const std::string& resource_name);

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace bw::awsapi::rds
