/*
 * Holds a table of parameter models keyed by service and operation, and checks a request against
 * the one that matches, returning the first violation as an error code and message. Query-protocol
 * requests are checked key by key: each form key is matched against member names whose '#' stands
 * for a list index from 1, its value is checked by kind and bounds, list indexes are checked
 * against their limits, then required members and the one-of group. The logs and ssm services are
 * checked on the parsed JSON body instead, by exact member name and JSON type. The table is built
 * once on first use and shared by every check.
 */
#include "testing/fakeaws/models.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace bw::testing::fakeaws {
namespace {

// In query models kList only limits list indexes and is never checked as a value; in JSON models
// it accepts an array.
enum class Kind { kString, kInt, kBool, kTime, kEnum, kList, kObject };

// One member. For the query protocols the name is the flattened key with '#'
// for each list index ("Dimensions.member.#.Name"); required members with a
// '#' are required in every element that has any member.
struct Member {
  std::string name;
  Kind kind = Kind::kString;
  bool required = false;
  std::int64_t min = 0;  // length of a string or a list, value of a number
  std::int64_t max = -1;  // -1: no limit; for '#' members, the highest index
  std::vector<std::string> values;  // kEnum
};

// A request key is checked against every member it matches, so the order of members does not
// change the outcome of a value check.
struct Model {
  std::vector<Member> members;
  // Names of which at least one must be present (a "oneOf" of the model).
  std::vector<std::string> one_of = {};
};

// Builders in Member field order. With min 0 and max -1 there are no bounds, so str("X") accepts
// any length, including empty.
Member str(std::string n, std::int64_t min = 0, std::int64_t max = -1, bool req = false) {
  return {std::move(n), Kind::kString, req, min, max, {}};
}
Member num(std::string n, std::int64_t min, std::int64_t max, bool req = false) {
  return {std::move(n), Kind::kInt, req, min, max, {}};
}
Member boolean(std::string n) { return {std::move(n), Kind::kBool, false, 0, -1, {}}; }
// kTime is checked only for its shape; see validTime.
Member time(std::string n, bool req) { return {std::move(n), Kind::kTime, req, 0, -1, {}}; }
Member oneOf(std::string n, std::vector<std::string> v, bool req = false) {
  return {std::move(n), Kind::kEnum, req, 0, -1, std::move(v)};
}
// A list index limit for query members: the members under prefix.# must
// have indexes 1..max.
Member listOf(std::string n, std::int64_t max) { return {std::move(n), Kind::kList, false, 1, max, {}}; }

// The allowed values of each Statistics.member.# element.
const std::vector<std::string> kStatistics = {"SampleCount", "Average", "Sum", "Minimum", "Maximum"};
// The allowed values of the Unit member.
const std::vector<std::string> kUnits = {
    "Seconds", "Microseconds", "Milliseconds", "Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes", "Bits",
    "Kilobits", "Megabits", "Gigabits", "Terabits", "Percent", "Count", "Bytes/Second", "Kilobytes/Second",
    "Megabytes/Second", "Gigabytes/Second", "Terabytes/Second", "Bits/Second", "Kilobits/Second", "Megabits/Second",
    "Gigabits/Second", "Terabits/Second", "Count/Second", "None"};

// Filters 1..100 each need a Name. Each filter may have values 1..1000, which are unbounded
// strings.
std::vector<Member> rdsFilters() {
  return {listOf("Filters.Filter.#", 100), str("Filters.Filter.#.Name", 0, -1, true),
          listOf("Filters.Filter.#.Values.Value.#", 1000), str("Filters.Filter.#.Values.Value.#")};
}

// The map is allocated once inside a static local's initializer and never deleted, so the returned
// reference stays valid until the program ends.
const std::map<std::pair<std::string, std::string>, Model>& models() {
  static const auto* m = [] {
    // Keys are the service and operation as they arrive in req.service and req.operation. For
    // GetMetricStatistics the one-of names the first element of each statistics list, so a request
    // needs at least one statistic of either kind.
    auto* t = new std::map<std::pair<std::string, std::string>, Model>;
    (*t)[{"monitoring", "ListMetrics"}] = {{
        str("Namespace", 1, 255), str("MetricName", 1, 255), listOf("Dimensions.member.#", 10),
        str("Dimensions.member.#.Name", 1, 255, true), str("Dimensions.member.#.Value", 1, 1024),
        str("NextToken"), oneOf("RecentlyActive", {"PT3H"}), boolean("IncludeLinkedAccounts"),
        str("OwningAccount", 1, 255)}};
    (*t)[{"monitoring", "GetMetricStatistics"}] = {
        {str("Namespace", 1, 255, true), str("MetricName", 1, 255, true), listOf("Dimensions.member.#", 30),
         str("Dimensions.member.#.Name", 1, 255, true), str("Dimensions.member.#.Value", 1, 1024, true),
         time("StartTime", true), time("EndTime", true), num("Period", 1, INT32_MAX, true),
         listOf("Statistics.member.#", 5), oneOf("Statistics.member.#", kStatistics),
         listOf("ExtendedStatistics.member.#", 10), str("ExtendedStatistics.member.#"), oneOf("Unit", kUnits)},
        {"Statistics.member.1", "ExtendedStatistics.member.1"}};
    // The RDS describe calls share an optional identifier, MaxRecords bounded to 20..100, Marker,
    // and the filter members.
    auto describe = [](std::string id) {
      std::vector<Member> v = {str(std::move(id)), num("MaxRecords", 20, 100), str("Marker")};
      for (auto& f : rdsFilters()) v.push_back(f);
      return v;
    };
    (*t)[{"rds", "DescribeDBInstances"}] = {describe("DBInstanceIdentifier")};
    // DescribeDBClusters has the same members as DescribeDBInstances plus IncludeShared.
    auto clusters = describe("DBClusterIdentifier");
    clusters.push_back(boolean("IncludeShared"));
    (*t)[{"rds", "DescribeDBClusters"}] = {clusters};
    // ListTagsForResource has the filters and a required ResourceName, with no paging members.
    auto tags = rdsFilters();
    tags.push_back(str("ResourceName", 0, -1, true));
    (*t)[{"rds", "ListTagsForResource"}] = {tags};
    (*t)[{"sts", "GetCallerIdentity"}] = {{}};
    (*t)[{"ec2", "DescribeTags"}] = {{boolean("DryRun"), listOf("Filter.#", 200), str("Filter.#.Name"),
                                      listOf("Filter.#.Value.#", 1000), str("Filter.#.Value.#"),
                                      num("MaxResults", 5, 1000), str("NextToken")}};
    // JSON services: member names as they stand in the body.
    (*t)[{"logs", "GetLogEvents"}] = {
        {str("logGroupName", 1, 512), str("logGroupIdentifier", 1, 2048), str("logStreamName", 1, 512, true),
         num("startTime", 0, INT64_MAX), num("endTime", 0, INT64_MAX), str("nextToken", 1),
         num("limit", 1, 10000), boolean("startFromHead"), boolean("unmask")},
        {"logGroupName", "logGroupIdentifier"}};
    (*t)[{"ssm", "GetParametersByPath"}] = {{str("Path", 1, 2048, true), boolean("Recursive"),
                                             {"ParameterFilters", Kind::kList, false, 0, -1, {}},
                                             boolean("WithDecryption"), num("MaxResults", 1, 10),
                                             str("NextToken", 1)}};
    return t;
  }();
  return *m;
}

// Every other service in the table (monitoring, rds, sts, ec2) is checked as form parameters.
bool isJSON(std::string_view service) { return service == "logs" || service == "ssm"; }

std::string invalidCode(std::string_view service) {
  if (service == "logs") return "InvalidParameterException";
  if (service == "ssm") return "ValidationException";
  return "InvalidParameterValue";
}
// The JSON services have no separate missing-parameter code, so they report a missing member with
// their invalid-value code.
std::string missingCode(std::string_view service) {
  if (isJSON(service)) return invalidCode(service);
  return "MissingParameter";
}

// Matches a flattened key against a member name with '#' indexes; the
// indexes found, or none.
std::optional<std::vector<std::int64_t>> matchKey(std::string_view pattern, std::string_view key) {
  // Walks the pattern and the key together, and each '#' consumes a run of digits. Example: the
  // pattern Dimensions.member.#.Name and the key Dimensions.member.12.Name give {12}, while
  // Dimensions.member.x.Name fails for lack of digits.
  std::vector<std::int64_t> idx;
  std::size_t p = 0, k = 0;
  while (p < pattern.size()) {
    if (pattern[p] == '#') {
      std::size_t end = k;
      while (end < key.size() && key[end] >= '0' && key[end] <= '9') end++;
      // A leading zero rejects the key, so index 0 and forms such as 01 never match; indexes start
      // at 1.
      if (end == k || key[k] == '0') return std::nullopt;
      std::int64_t v = 0;
      std::from_chars(key.data() + k, key.data() + end, v);
      idx.push_back(v);
      k = end;
      p++;
      continue;
    }
    if (k >= key.size() || key[k] != pattern[p]) return std::nullopt;
    p++;
    k++;
  }
  // Leftover key characters mean the key only starts with the pattern, which is not a match.
  if (k != key.size()) return std::nullopt;
  return idx;
}

// The pattern with its '#' replaced by the indexes, as far as they go.
std::string instantiate(std::string_view pattern, const std::vector<std::int64_t>& idx) {
  // Example: Filters.Filter.#.Name with {3} gives Filters.Filter.3.Name. A '#' beyond the given
  // indexes is kept as '#'.
  std::string out;
  std::size_t i = 0;
  for (char c : pattern) {
    if (c == '#' && i < idx.size()) {
      out += std::to_string(idx[i++]);
    } else {
      out += c;
    }
  }
  return out;
}

// Only the length and the positions of the separators in YYYY-MM-DDThh:mm:ss...Z are checked. The
// digits are not checked, and anything between the seconds and the Z, such as a fraction, passes.
bool validTime(std::string_view v) {
  // ISO 8601 as the query protocol writes it.
  return v.size() >= 20 && v[4] == '-' && v[7] == '-' && v[10] == 'T' && v[13] == ':' && v[16] == ':' &&
         v.back() == 'Z';
}

// Returns why v breaks m, or nothing. kList and kObject values are never checked here.
std::optional<std::string> checkValue(const Member& m, std::string_view v) {
  switch (m.kind) {
    case Kind::kString:
      if (static_cast<std::int64_t>(v.size()) < m.min || (m.max >= 0 && static_cast<std::int64_t>(v.size()) > m.max)) {
        return "length of " + std::to_string(v.size()) + " outside [" + std::to_string(m.min) + ", " +
               std::to_string(m.max) + "]";
      }
      return std::nullopt;
    case Kind::kInt: {
      std::int64_t n = 0;
      // The whole text must parse, so "12abc", a leading '+' or space, and values that overflow
      // int64 all fail.
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || p != v.data() + v.size()) return "not an integer";
      if (n < m.min || (m.max >= 0 && n > m.max)) return "value outside its range";
      return std::nullopt;
    }
    case Kind::kBool:
      if (v != "true" && v != "false") return "not a boolean";
      return std::nullopt;
    case Kind::kTime:
      if (!validTime(v)) return "not an ISO 8601 time";
      return std::nullopt;
    case Kind::kEnum:
      for (const auto& e : m.values) {
        if (e == v) return std::nullopt;
      }
      return "not one of the allowed values";
    default:
      return std::nullopt;
  }
}

// Runs the checks in a fixed order and returns on the first failure: a duplicate key, then per key
// an unknown name, a bad value or a list over its limit, then required members, then the one-of
// group.
std::optional<ModelViolation> checkQuery(const Request& req, const Model& model) {
  const std::string& svc = req.service;
  std::map<std::string, std::string> present;
  for (auto& [k, v] : req.FormParams()) {
    // Action and Version are protocol keys, not model members.
    if (k == "Action" || k == "Version") continue;
    // The map also makes the later passes visit keys in sorted order, so the order of keys decides
    // which of several violations is reported.
    if (!present.emplace(k, v).second) return ModelViolation{invalidCode(svc), "parameter " + k + " given twice"};
  }
  for (const auto& [key, value] : present) {
    bool known = false;
    for (const auto& m : model.members) {
      // kList entries only give limits, handled by the loop below.
      if (m.kind == Kind::kList) continue;
      auto idx = matchKey(m.name, key);
      if (!idx) continue;
      known = true;
      if (auto why = checkValue(m, value)) {
        return ModelViolation{invalidCode(svc), "Value (" + value + ") for parameter " + key + " is invalid: " + *why};
      }
    }
    if (!known) return ModelViolation{invalidCode(svc), "parameter " + key + " is not a member of " + req.operation};
    // List sizes: the key itself and each of its dotted prefixes may be an
    // element of a bounded list.
    for (const auto& m : model.members) {
      if (m.kind != Kind::kList) continue;
      // Tries each prefix that ends before a '.', then the whole key. Example:
      // Filters.Filter.101.Values.Value.1 tries Filters, then Filters.Filter, then
      // Filters.Filter.101, which matches Filters.Filter.# with {101}. Since 101 is over 100, the
      // request is refused.
      for (std::size_t cut = key.find('.'); ; cut = key.find('.', cut + 1)) {
        auto idx = matchKey(m.name, key.substr(0, cut));
        // Only the last index is compared with m.max, because outer indexes belong to their own
        // list members.
        if (idx && !idx->empty() && idx->back() > m.max) {
          return ModelViolation{invalidCode(svc), "list " + m.name + " has more than " + std::to_string(m.max) +
                                                      " members"};
        }
        if (cut == std::string::npos) break;
      }
    }
  }
  for (const auto& m : model.members) {
    if (!m.required) continue;
    // The last '#' marks the innermost list, whose element must carry the member.
    auto hash = m.name.rfind('#');
    if (hash == std::string::npos) {
      if (!present.contains(m.name)) {
        return ModelViolation{missingCode(svc), "The request must contain the parameter " + m.name};
      }
      continue;
    }
    // Required in every element that has any member.
    std::string element = m.name.substr(0, hash + 1);
    for (const auto& [key, value] : present) {
      auto cut = key.find('.', 0);
      for (; cut != std::string::npos; cut = key.find('.', cut + 1)) {
        auto idx = matchKey(element, key.substr(0, cut));
        if (!idx) continue;
        std::string need = instantiate(m.name, *idx);
        if (!present.contains(need)) {
          return ModelViolation{missingCode(svc), "The request must contain the parameter " + need};
        }
      }
    }
  }
  // The message names only the first and last entries of one_of.
  if (!model.one_of.empty()) {
    bool any = false;
    for (const auto& n : model.one_of) any = any || present.contains(n);
    if (!any) return ModelViolation{missingCode(svc), "The request must contain one of " + model.one_of.front() +
                                                          " or " + model.one_of.back()};
  }
  return std::nullopt;
}

std::optional<ModelViolation> checkJSON(const Request& req, const Model& model) {
  const std::string& svc = req.service;
  // With exceptions off, a malformed body comes back as a discarded value instead of throwing.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return ModelViolation{"SerializationException", "body is not a JSON object"};
  for (const auto& [key, value] : body.items()) {
    const Member* m = nullptr;
    // Exact-name search. Contents of arrays and objects are not described, so they are never
    // checked.
    for (const auto& c : model.members) {
      if (c.name == key) m = &c;
    }
    if (m == nullptr) return ModelViolation{"SerializationException", "member " + key + " is not a member of " + req.operation};
    // kInt accepts only JSON integers, so 5.0 fails. A JSON member of kTime or kEnum kind never
    // counts as typed.
    bool typed = (m->kind == Kind::kString && value.is_string()) || (m->kind == Kind::kInt && value.is_number_integer()) ||
                 (m->kind == Kind::kBool && value.is_boolean()) || (m->kind == Kind::kList && value.is_array()) ||
                 (m->kind == Kind::kObject && value.is_object());
    if (!typed) return ModelViolation{"SerializationException", "member " + key + " has the wrong type"};
    // Strings are checked by their content and other values by their JSON text, so the integer 10
    // is checked as "10" and true as "true".
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    if (m->kind != Kind::kList && m->kind != Kind::kObject) {
      if (auto why = checkValue(*m, text)) {
        return ModelViolation{invalidCode(svc), "1 validation error detected: Value at '" + key + "' failed: " + *why};
      }
    }
  }
  // Required and one-of checks run only after every present member is valid.
  for (const auto& m : model.members) {
    if (m.required && !body.contains(m.name)) {
      return ModelViolation{invalidCode(svc), "1 validation error detected: Value null at '" + m.name +
                                                  "' failed to satisfy constraint: Member must not be null"};
    }
  }
  if (!model.one_of.empty()) {
    bool any = false;
    for (const auto& n : model.one_of) any = any || body.contains(n);
    if (!any) return ModelViolation{invalidCode(svc), "Should provide either " + model.one_of.front() + " or " +
                                                          model.one_of.back()};
  }
  return std::nullopt;
}

}  // namespace

bool HasModel(std::string_view service, std::string_view operation) {
  return models().contains({std::string(service), std::string(operation)});
}

// An operation with no model passes unchecked. The service name alone picks JSON or query
// checking.
std::optional<ModelViolation> CheckModel(const Request& req) {
  auto it = models().find({req.service, req.operation});
  if (it == models().end()) return std::nullopt;
  return isJSON(req.service) ? checkJSON(req, it->second) : checkQuery(req, it->second);
}

}  // namespace bw::testing::fakeaws
