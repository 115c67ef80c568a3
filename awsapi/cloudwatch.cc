/*
 * Builds CloudWatch query-protocol requests for ListMetrics and GetMetricStatistics, sends them
 * through CallQuery on the session, and reads the reply's result element into plain structs. List
 * members are numbered from 1 (Dimensions.member.N, Statistics.member.N). Transport and service
 * errors pass through unchanged, while a reply lacking its result element becomes a
 * SerializationError. Missing text elements read as empty strings, and missing numbers stay none.
 */
#include "awsapi/cloudwatch.h"

#include "awsapi/protocol.h"
#include "awsapi/reply.h"
#include "awsapi/xml_fields.h"

namespace bw::awsapi::cloudwatch {
namespace {

// The code is carried separately so callers can match it through ServiceCode().
Error noResult(std::string_view operation) {
  return Error::WithServiceCode("SerializationError: " + std::string(operation) + " reply without a result",
                                "SerializationError");
}

std::vector<Dimension> readDimensions(const pugi::xml_node& metric) {
  std::vector<Dimension> out;
  // A member missing Name or Value gets "" for it.
  xml::ForEach(XMLChild(metric, "Dimensions"), "member", [&](const pugi::xml_node& d) {
    out.push_back({xml::Text(d, "Name").value_or(""), xml::Text(d, "Value").value_or("")});
  });
  return out;
}

}  // namespace

// For {{"a","1"},{"b","2"}} this gives "[{Name: a, Value: 1}, {Name: b, Value: 2}]"; no dimensions
// gives "[]".
std::string DimensionsText(const std::vector<Dimension>& dimensions) {
  std::string out = "[";
  for (std::size_t i = 0; i < dimensions.size(); i++) {
    out += (i ? ", " : "") + std::string("{Name: ") + dimensions[i].name + ", Value: " + dimensions[i].value + "}";
  }
  return out + "]";
}

Result<ListMetricsOutput> ListMetrics(Session& session, const ListMetricsInput& in) {
  QueryParams p;
  // Empty strings leave the parameter out rather than sending it empty.
  if (!in.ns.empty()) p.emplace_back("Namespace", in.ns);
  if (!in.metric_name.empty()) p.emplace_back("MetricName", in.metric_name);
  for (std::size_t i = 0; i < in.dimensions.size(); i++) {
    std::string k = "Dimensions.member." + std::to_string(i + 1);
    p.emplace_back(k + ".Name", in.dimensions[i].name);
    // A filter without a value sends only its Name.
    if (in.dimensions[i].value) p.emplace_back(k + ".Value", *in.dimensions[i].value);
  }
  if (!in.next_token.empty()) p.emplace_back("NextToken", in.next_token);
  auto doc = CallQuery(session, kCloudWatch, "ListMetrics", p);
  if (!doc) return Fail(doc.error());
  auto result = xml::OperationResult(**doc, "ListMetrics");
  if (!result.ok) return Fail(noResult("ListMetrics"));
  ListMetricsOutput out;
  xml::ForEach(XMLChild(result.node, "Metrics"), "member", [&](const pugi::xml_node& m) {
    out.metrics.push_back(
        {xml::Text(m, "Namespace").value_or(""), xml::Text(m, "MetricName").value_or(""), readDimensions(m)});
  });
  // A missing NextToken becomes "", which ends a caller's paging loop.
  out.next_token = xml::Text(result.node, "NextToken").value_or("");
  return out;
}

Result<GetMetricStatisticsOutput> GetMetricStatistics(Session& session, const GetMetricStatisticsInput& in) {
  // Namespace and MetricName are always sent, even when empty, unlike in ListMetrics.
  QueryParams p = {{"Namespace", in.ns}, {"MetricName", in.metric_name}};
  for (std::size_t i = 0; i < in.dimensions.size(); i++) {
    std::string k = "Dimensions.member." + std::to_string(i + 1);
    p.emplace_back(k + ".Name", in.dimensions[i].name);
    p.emplace_back(k + ".Value", in.dimensions[i].value);
  }
  // A start of 1000 s after the epoch is sent as "1970-01-01T00:16:40Z".
  p.emplace_back("StartTime", xml::FormatTime(in.start_time));
  p.emplace_back("EndTime", xml::FormatTime(in.end_time));
  p.emplace_back("Period", std::to_string(in.period));
  for (std::size_t i = 0; i < in.statistics.size(); i++) {
    p.emplace_back("Statistics.member." + std::to_string(i + 1), in.statistics[i]);
  }
  auto doc = CallQuery(session, kCloudWatch, "GetMetricStatistics", p);
  if (!doc) return Fail(doc.error());
  auto result = xml::OperationResult(**doc, "GetMetricStatistics");
  if (!result.ok) return Fail(noResult("GetMetricStatistics"));
  GetMetricStatisticsOutput out;
  out.label = xml::Text(result.node, "Label").value_or("");
  xml::ForEach(XMLChild(result.node, "Datapoints"), "member", [&](const pugi::xml_node& d) {
    Datapoint dp;
    // Each field is optional, so a statistic that was not asked for stays none.
    dp.timestamp = xml::Time(d, "Timestamp");
    dp.sample_count = xml::Double(d, "SampleCount");
    dp.sum = xml::Double(d, "Sum");
    dp.minimum = xml::Double(d, "Minimum");
    dp.maximum = xml::Double(d, "Maximum");
    dp.average = xml::Double(d, "Average");
    dp.unit = xml::Text(d, "Unit").value_or("");
    out.datapoints.push_back(std::move(dp));
  });
  return out;
}

}  // namespace bw::awsapi::cloudwatch
