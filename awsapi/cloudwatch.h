#pragma once
// CloudWatch ListMetrics and GetMetricStatistics (query protocol).
//
// Errors are the session's ("NoCredentialProviders: ...", "<Code>:
// <Message>" from the service, ServiceCode() the code); a reply without its
// result element is "SerializationError: ...".

#include <optional>
#include <string>
#include <vector>

#include "awsapi/session.h"
#include "clock/clock.h"

namespace bw::awsapi::cloudwatch {

struct Dimension {
  std::string name;
  std::string value;
  friend bool operator==(const Dimension&, const Dimension&) = default;
};

struct Metric {
  std::string ns;  // "AWS/RDS"
  std::string metric_name;
  std::vector<Dimension> dimensions;
  friend bool operator==(const Metric&, const Metric&) = default;
};

// "{Name: DBInstanceIdentifier, Value: db1}, {...}": the dimensions for a
// log line.
std::string DimensionsText(const std::vector<Dimension>& dimensions);

struct DimensionFilter {
  std::string name;
  std::optional<std::string> value;
};

struct ListMetricsInput {
  std::string ns;           // "" leaves it out
  std::string metric_name;  // "" leaves it out
  std::vector<DimensionFilter> dimensions;
  std::string next_token;   // "" for the first page
};

struct ListMetricsOutput {
  std::vector<Metric> metrics;
  std::string next_token;  // "" on the last page
};

Result<ListMetricsOutput> ListMetrics(Session& session, const ListMetricsInput& in);

inline constexpr char kSampleCount[] = "SampleCount";
inline constexpr char kSum[] = "Sum";
inline constexpr char kMinimum[] = "Minimum";
inline constexpr char kMaximum[] = "Maximum";
inline constexpr char kAverage[] = "Average";

struct GetMetricStatisticsInput {
  std::string ns;
  std::string metric_name;
  std::vector<Dimension> dimensions;
  clock::TimePoint start_time;
  clock::TimePoint end_time;
  int period = 60;  // seconds
  std::vector<std::string> statistics;
};

// One datapoint; a statistic not asked for (or not sent) is none.
struct Datapoint {
  std::optional<clock::TimePoint> timestamp;
  std::optional<double> sample_count;
  std::optional<double> sum;
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<double> average;
  std::string unit;
};

struct GetMetricStatisticsOutput {
  std::string label;
  std::vector<Datapoint> datapoints;
};

Result<GetMetricStatisticsOutput> GetMetricStatistics(Session& session, const GetMetricStatisticsInput& in);

}  // namespace bw::awsapi::cloudwatch
