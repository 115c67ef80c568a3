/*
 * Builds an EC2 DescribeTags request from a list of filters and sends it with the session's query
 * call. It then reads the tag items and the next-page token straight from the response element of
 * the XML reply.
 */
#include "awsapi/ec2.h"

#include "awsapi/protocol.h"
#include "awsapi/reply.h"
#include "awsapi/xml_fields.h"

namespace bw::awsapi::ec2 {

Result<DescribeTagsOutput> DescribeTags(Session& session, const std::vector<Filter>& filters) {
  QueryParams p;
  for (std::size_t i = 0; i < filters.size(); i++) {
    // Filters and their values are numbered from 1, so the second filter's first value is sent as
    // Filter.2.Value.1.
    std::string k = "Filter." + std::to_string(i + 1);
    p.emplace_back(k + ".Name", filters[i].name);
    for (std::size_t j = 0; j < filters[i].values.size(); j++) {
      p.emplace_back(k + ".Value." + std::to_string(j + 1), filters[i].values[j]);
    }
  }
  auto doc = CallQuery(session, kEC2, "DescribeTags", p);
  if (!doc) return Fail(doc.error());
  // EC2 replies have no Result element: the members sit in the response.
  pugi::xml_node response = XMLChild(**doc, "DescribeTagsResponse");
  if (!response) {
    return Fail(Error::WithServiceCode("SerializationError: DescribeTags reply without a response",
                                       "SerializationError"));
  }
  DescribeTagsOutput out;
  // A field missing from a tag item becomes an empty string instead of failing the call. With no
  // tagSet, the list stays empty.
  xml::ForEach(XMLChild(response, "tagSet"), "item", [&](const pugi::xml_node& n) {
    out.tags.push_back({xml::Text(n, "resourceId").value_or(""), xml::Text(n, "resourceType").value_or(""),
                        xml::Text(n, "key").value_or(""), xml::Text(n, "value").value_or("")});
  });
  out.next_token = xml::Text(response, "nextToken").value_or("");
  return out;
}

}  // namespace bw::awsapi::ec2
