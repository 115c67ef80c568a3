/*
 * Tests NewEvent, and the text each case expects is pinned down by its JSON form. Each case passes
 * only start, host, type, level and message. The event must carry a 32-character lower-case hex
 * identifier. Its JSON must match the expected text with that identifier spliced in after
 * "uuid":", and it must equal a record built by hand from just those fields. Two calls must never
 * share an identifier.
 */
#include "api-client/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api-client/records_json.h"

namespace bw::api_client {
namespace {

using ::testing::MatchesRegex;

// Only the given fields are set; the rest are written as an empty event's.
TEST(NewEvent, SetsTheGivenFieldsAndANewIdentifier) {
  // The second case takes the extremes (start 0, host at the uint64 maximum, empty texts); the
  // third takes the uint32 maximum and quotes that must come out escaped.
  struct Case {
    uint32_t start;
    uint64_t host;
    std::string type, level, message;
    std::string json;  // with the identifier's place after "uuid":"
  } cases[] = {
      {1700000000, 77, "Long Running Query", "info", "Query 1 has been running for 31 seconds.",
       R"(","host":77,"type":"Long Running Query","group":"","metric":"","duration":0,"level":"info","score":0,)"
       R"("digest":"0","message":"Query 1 has been running for 31 seconds.","meta":""})"},
      {0, 18446744073709551615u, "", "", "",
       R"(","host":18446744073709551615,"type":"","group":"","metric":"","duration":0,"level":"","score":0,)"
       R"("digest":"0","message":"","meta":""})"},
      {4294967295u, 1, "MySQL deadlock", "warn", "a \"quoted\" text",
       R"(","host":1,"type":"MySQL deadlock","group":"","metric":"","duration":0,"level":"warn","score":0,)"
       R"("digest":"0","message":"a \"quoted\" text","meta":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const Event e = NewEvent(c.start, c.host, c.type, c.level, c.message);
    EXPECT_THAT(e.UUID, MatchesRegex("[0-9a-f]{32}"));
    // The expected text is assembled around the generated identifier, so the check covers key
    // order and the empty fields' written forms without knowing the identifier.
    EXPECT_EQ(ToJSON(e), R"({"start":)" + std::to_string(c.start) + R"(,"uuid":")" + e.UUID + c.json);
    // Built field by field from a default Event, so any extra field NewEvent set would break the
    // equality.
    Event want;
    want.Start = c.start;
    want.UUID = e.UUID;
    want.Host = c.host;
    want.Type = c.type;
    want.Level = c.level;
    want.Message = c.message;
    EXPECT_EQ(e, want);
  }
  EXPECT_NE(NewEvent(1, 1, "t", "info", "m").UUID, NewEvent(1, 1, "t", "info", "m").UUID);
}

}  // namespace
}  // namespace bw::api_client
