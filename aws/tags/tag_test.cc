/*
 * Checks how an AWS tag reply is turned into tags: parseAWSTags keeps accepted tags in reply order
 * and logs one line per skipped tag, and equalTagPayload compares the resulting payloads.
 */
#include "aws/tags/tag.h"

#include <gtest/gtest.h>

#include "log/logtest/logtest.h"

namespace bw::aws::tags {
namespace {

using api_client::TagsPayload;

TEST(ParseAWSTags, AcceptedTagsInReplyOrderAndTheRestSkippedWithAWarning) {
  // Captures info-level log text so the skip warnings can be compared line by line.
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  // The reply mixes kept tags with three that must be skipped: an empty value, a value with a
  // space, and the key "k8s.io/x".
  std::vector<AWSTag> reply = {{"env", "prod"}, {"empty", ""}, {"owner", "a b"}, {"k8s.io/x", "1"},
                               {"Team#1", "db-ops:eu_1.x"}};
  auto merge = parseAWSTags(reply, "merge");
  EXPECT_EQ(std::get<TagsPayload>(merge).Additions,
            (std::vector<api_client::Tag>{{"env", "prod"}, {"Team#1", "db-ops:eu_1.x"}}));
  EXPECT_EQ(std::get<TagsPayload>(merge).Removals, std::nullopt);
  // One warning per skipped tag in reply order, then a total line, here 3.
  EXPECT_EQ(sink->Take(), (std::vector<std::string>{"tag empty= skipped", "tag owner=a b skipped",
                                                    "tag k8s.io/x=1 skipped", "total tag(s) skipped:3"}));
  // Mirror mode returns "key=value" strings instead of a payload, with the same tags kept.
  auto mirror = parseAWSTags(reply, "mirror");
  EXPECT_EQ(std::get<std::vector<std::string>>(mirror), (std::vector<std::string>{"env=prod", "Team#1=db-ops:eu_1.x"}));
  // An empty reply gives no additions, whether they come back absent or as an empty vector.
  EXPECT_TRUE(std::get<TagsPayload>(parseAWSTags({}, "merge")).Additions.value_or(std::vector<api_client::Tag>{}).empty());
}

TEST(EqualTagPayload, OrderCountsAndRemovalsDoNot) {
  TagsPayload a{std::vector<api_client::Tag>{{"a", "1"}, {"b", "2"}}, std::nullopt};
  TagsPayload reordered{std::vector<api_client::Tag>{{"b", "2"}, {"a", "1"}}, std::nullopt};
  TagsPayload withRemovals{a.Additions, std::vector<std::string>{"x"}};
  // Removals are ignored when comparing.
  EXPECT_TRUE(equalTagPayload(a, withRemovals));
  // Order of additions matters.
  EXPECT_FALSE(equalTagPayload(a, reordered));
  // Absent additions compare equal to an empty list.
  EXPECT_TRUE(equalTagPayload(TagsPayload{}, TagsPayload{std::vector<api_client::Tag>{}, std::nullopt}));
  using List = std::vector<std::string>;
  EXPECT_TRUE(equalTagPayload(List{"a=1"}, List{"a=1"}));
  EXPECT_FALSE(equalTagPayload(List{"a=1", "b=2"}, List{"b=2", "a=1"}));
  // A string list and a payload never compare equal, even when both hold nothing.
  EXPECT_FALSE(equalTagPayload(List{}, TagsPayload{}));
}

}  // namespace
}  // namespace bw::aws::tags
