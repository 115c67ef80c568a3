#pragma once
// EC2 DescribeTags (EC2 protocol). Errors as the session's.

#include <string>
#include <vector>

#include "awsapi/session.h"

namespace bw::awsapi::ec2 {

struct Filter {
  std::string name;  // "resource-id"
  std::vector<std::string> values;
};

struct TagDescription {
  std::string resource_id;
  std::string resource_type;
  std::string key;
  std::string value;
};

struct DescribeTagsOutput {
  std::vector<TagDescription> tags;
  std::string next_token;  // "" on the last page
};

// One page of the tags matching every filter.
Result<DescribeTagsOutput> DescribeTags(Session& session, const std::vector<Filter>& filters);

}  // namespace bw::awsapi::ec2
