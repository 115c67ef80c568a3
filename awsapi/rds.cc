/*
 * Implements the RDS client's operations on the query protocol. Each one builds its parameters,
 * calls CallQuery with the shared session, finds the operation's result element and copies its
 * children into the output structs. The log-file operations read fields with the local childText
 * and childInt helpers, while the describe and tag operations use the xml helpers. A missing
 * result element or a malformed value becomes a SerializationError that names the operation.
 */
#include "awsapi/rds.h"

#include <charconv>
#include <string_view>

#include "awsapi/protocol.h"
#include "awsapi/reply.h"
#include "awsapi/xml_fields.h"

namespace bw::awsapi::rds {

namespace {

// This yields, for example, "SerializationError: DescribeDBLogFiles reply without a result".
Error badReply(std::string_view operation, std::string_view why) {
  return Error::WithServiceCode("SerializationError: " + std::string(operation) + " reply " + std::string(why),
                                "SerializationError");
}

// The text of a child element, absent when the element is.
std::optional<std::string> childText(const pugi::xml_node& node, std::string_view name) {
  pugi::xml_node c = XMLChild(node, name);
  if (!c) return std::nullopt;
  // An empty element yields "" rather than nullopt, so callers can tell an empty value from an
  // absent one.
  return std::string(c.child_value());
}

// A child element's integer; absent when the element is, an error when its
// text is not one.
Result<std::optional<int64_t>> childInt(const pugi::xml_node& node, std::string_view name,
                                        std::string_view operation) {
  auto text = childText(node, name);
  if (!text) return std::optional<int64_t>();
  int64_t v = 0;
  const char* end = text->data() + text->size();
  // from_chars takes an optional minus sign but no plus sign or spaces. "12kB" parses 12 but
  // leaves ptr at 'k', and a value beyond int64 gives result_out_of_range, so both fail.
  auto [ptr, ec] = std::from_chars(text->data(), end, v);
  if (text->empty() || ec != std::errc() || ptr != end) {
    return Fail(badReply(operation, "has a " + std::string(name) + " that is not a number"));
  }
  return std::optional<int64_t>(v);
}

}  // namespace

Result<DescribeDBLogFilesOutput> Client::DescribeDBLogFiles(const DescribeDBLogFilesInput& in) {
  constexpr std::string_view kOp = "DescribeDBLogFiles";
  // Optional inputs are appended only when set, and FilenameContains treats "" as unset.
  QueryParams params = {{"DBInstanceIdentifier", in.DBInstanceIdentifier}};
  if (!in.FilenameContains.empty()) params.push_back({"FilenameContains", in.FilenameContains});
  if (in.FileLastWritten) params.push_back({"FileLastWritten", std::to_string(*in.FileLastWritten)});
  if (in.MaxRecords) params.push_back({"MaxRecords", std::to_string(*in.MaxRecords)});
  auto doc = CallQuery(*session_, kRDS, kOp, params);
  if (!doc) return Fail(doc.error());
  // XMLChild of a null node is a null node, so a missing Response element also ends at the single
  // result check below.
  pugi::xml_node result = XMLChild(XMLChild(**doc, "DescribeDBLogFilesResponse"), "DescribeDBLogFilesResult");
  if (!result) return Fail(badReply(kOp, "without a result"));
  DescribeDBLogFilesOutput out;
  out.Marker = childText(result, "Marker");
  // Each element child of DescribeDBLogFiles becomes one entry, whatever its name; text and
  // comment nodes are skipped, and a missing list gives no entries.
  for (pugi::xml_node d = XMLChild(result, "DescribeDBLogFiles").first_child(); d; d = d.next_sibling()) {
    if (d.type() != pugi::node_element) continue;
    DescribeDBLogFilesDetails details;
    details.LogFileName = childText(d, "LogFileName");
    auto written = childInt(d, "LastWritten", kOp);
    // A single malformed number fails the whole call rather than dropping just that file.
    if (!written) return Fail(written.error());
    details.LastWritten = *written;
    auto size = childInt(d, "Size", kOp);
    if (!size) return Fail(size.error());
    details.Size = *size;
    out.DescribeDBLogFiles.push_back(std::move(details));
  }
  return out;
}

Result<DownloadDBLogFilePortionOutput> Client::DownloadDBLogFilePortion(const DownloadDBLogFilePortionInput& in) {
  constexpr std::string_view kOp = "DownloadDBLogFilePortion";
  QueryParams params = {{"DBInstanceIdentifier", in.DBInstanceIdentifier}, {"LogFileName", in.LogFileName}};
  if (in.Marker) params.push_back({"Marker", *in.Marker});
  if (in.NumberOfLines) params.push_back({"NumberOfLines", std::to_string(*in.NumberOfLines)});
  auto doc = CallQuery(*session_, kRDS, kOp, params);
  if (!doc) return Fail(doc.error());
  pugi::xml_node result =
      XMLChild(XMLChild(**doc, "DownloadDBLogFilePortionResponse"), "DownloadDBLogFilePortionResult");
  if (!result) return Fail(badReply(kOp, "without a result"));
  DownloadDBLogFilePortionOutput out;
  out.LogFileData = childText(result, "LogFileData");
  out.Marker = childText(result, "Marker");
  if (auto pending = childText(result, "AdditionalDataPending")) {
    // Only the exact texts true and false are accepted, so "True" or "1" fails the call, and an
    // absent element leaves the field unset.
    if (*pending != "true" && *pending != "false") return Fail(badReply(kOp, "has an AdditionalDataPending that is not a boolean"));
    out.AdditionalDataPending = *pending == "true";
  }
  return out;
}

Result<std::vector<DBInstance>> Client::DescribeDBInstances(const std::string& db_instance_identifier) {
  constexpr std::string_view kOp = "DescribeDBInstances";
  auto doc = CallQuery(*session_, kRDS, kOp, {{"DBInstanceIdentifier", db_instance_identifier}});
  if (!doc) return Fail(doc.error());
  auto result = xml::OperationResult(**doc, kOp);
  if (!result.ok) return Fail(badReply(kOp, "without a result"));
  std::vector<DBInstance> out;
  xml::ForEach(XMLChild(result.node, "DBInstances"), "DBInstance", [&](const pugi::xml_node& n) {
    DBInstance i;
    // The identifier is a plain string, "" when the element is missing.
    i.DBInstanceIdentifier = xml::Text(n, "DBInstanceIdentifier").value_or("");
    i.DBInstanceClass = xml::Text(n, "DBInstanceClass");
    i.Engine = xml::Text(n, "Engine");
    i.EngineVersion = xml::Text(n, "EngineVersion");
    i.DBInstanceStatus = xml::Text(n, "DBInstanceStatus");
    i.EnhancedMonitoringResourceArn = xml::Text(n, "EnhancedMonitoringResourceArn");
    i.MonitoringInterval = xml::Int(n, "MonitoringInterval");
    i.MultiAZ = xml::Bool(n, "MultiAZ");
    i.DBClusterIdentifier = xml::Text(n, "DBClusterIdentifier");
    i.AvailabilityZone = xml::Text(n, "AvailabilityZone");
    out.push_back(std::move(i));
  });
  return out;
}

Result<std::vector<DBCluster>> Client::DescribeDBClusters(const std::string& db_cluster_identifier) {
  constexpr std::string_view kOp = "DescribeDBClusters";
  auto doc = CallQuery(*session_, kRDS, kOp, {{"DBClusterIdentifier", db_cluster_identifier}});
  if (!doc) return Fail(doc.error());
  auto result = xml::OperationResult(**doc, kOp);
  if (!result.ok) return Fail(badReply(kOp, "without a result"));
  std::vector<DBCluster> out;
  xml::ForEach(XMLChild(result.node, "DBClusters"), "DBCluster", [&](const pugi::xml_node& n) {
    DBCluster c;
    // As with instances, a cluster with no identifier element is still kept, with "".
    c.DBClusterIdentifier = xml::Text(n, "DBClusterIdentifier").value_or("");
    c.Engine = xml::Text(n, "Engine");
    c.EngineVersion = xml::Text(n, "EngineVersion");
    c.Status = xml::Text(n, "Status");
    c.MultiAZ = xml::Bool(n, "MultiAZ");
    out.push_back(std::move(c));
  });
  return out;
}

Result<std::vector<Tag>> Client::ListTagsForResource(const std::string& resource_name) {
  constexpr std::string_view kOp = "ListTagsForResource";
  auto doc = CallQuery(*session_, kRDS, kOp, {{"ResourceName", resource_name}});
  if (!doc) return Fail(doc.error());
  auto result = xml::OperationResult(**doc, kOp);
  if (!result.ok) return Fail(badReply(kOp, "without a result"));
  std::vector<Tag> out;
  xml::ForEach(XMLChild(result.node, "TagList"), "Tag", [&](const pugi::xml_node& n) {
    // A missing Key or Value becomes "", so a partial tag is still listed.
    out.push_back({xml::Text(n, "Key").value_or(""), xml::Text(n, "Value").value_or("")});
  });
  return out;
}

}  // namespace bw::awsapi::rds
