/*
 * Golden tests for the JSON forms of the API records. Each record case builds a value and checks
 * the exact bytes ToJSON writes against a hand-written string. Through expectGolden, it then reads
 * that string back with FromJSON and requires an equal value. Other tests check the writer alone
 * (float forms, escapes, invalid UTF-8), base64 in both directions, decimal-string identifiers,
 * reading errors with their key-prefixed messages, and RawJSON parsing. Tests share no state, and
 * each builds its own values.
 */
#include "api-client/records_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api-client/records_internal.h"

namespace bw::api_client {
namespace {

using ::testing::HasSubstr;

// 2^53+1 is the smallest positive integer a double cannot hold, so a reader that passed numbers
// through double would read back 9007199254740992. Round-tripping it shows that both the
// decimal-string form and the bare-number form keep every bit.
constexpr uint64_t kAbove53 = (uint64_t{1} << 53) + 1;  // 9007199254740993: not a double
// 18446744073709551615 is 20 digits, the top of the uint64 range, so it tests both the widest
// decimal string and the widest bare JSON integer.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Checks the exact bytes written and that reading them gives the value back.
template <typename T>
void expectGolden(const T& v, std::string_view want) {
  // Comparing bytes rather than parsed JSON catches key order, left-out keys, number form and
  // escaping, which an equivalence check would miss.
  EXPECT_EQ(ToJSON(v), want);
  // Value-initialized, so fields left out of want compare equal only if reading leaves them at
  // their zero value.
  T back{};
  auto st = FromJSON(want, &back);
  ASSERT_TRUE(st) << st.error().Text() << "\n" << want;
  // Relies on the record's operator==; printing ToJSON(back) shows which field came back
  // different.
  EXPECT_TRUE(back == v) << "read back differs: " << ToJSON(back);
}

// A parse failure is reported through EXPECT, but an empty RawJSON is still returned, so the test
// goes on and the golden comparison fails visibly.
RawJSON raw(std::string_view s) {
  auto r = RawJSON::Parse(s);
  EXPECT_TRUE(r) << s;
  return r ? *r : RawJSON();
}

TEST(RecordsJSON, Event) {
  Event e;
  e.Start = 1700000000;
  e.UUID = "0123456789abcdef0123456789abcdef";
  // Host is written as a bare JSON number even at kMaxU64, while Digest below is written as a
  // decimal string.
  e.Host = kMaxU64;
  e.Type = "Agent Startup";
  e.Category = "agent";
  e.Group = "system";
  e.Metric = "mysql.status.threads_running";
  e.Duration = 1.5;
  e.Level = "warn";
  e.Score = 1;
  e.Digest = kAbove53;
  e.Message = "started";
  // Meta is text, so its JSON content is escaped inside a string rather than embedded.
  e.Meta = R"({"a":1})";
  e.Action = "restart";
  e.Alert = 3;
  e.Internal = true;
  e.Resolved = true;
  expectGolden(
      e, R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef",)"
         R"("host":18446744073709551615,"type":"Agent Startup","category":"agent",)"
         R"("group":"system","metric":"mysql.status.threads_running","duration":1.5,)"
         R"("level":"warn","score":1,"digest":"9007199254740993","message":"started",)"
         R"("meta":"{\"a\":1}","action":"restart","alert":3,"internal":true,"resolved":true})");

  // Digest 0 is still written (as the string 0); the five optional keys go.
  expectGolden(Event{},
               R"({"start":0,"uuid":"","host":0,"type":"","group":"","metric":"",)"
               R"("duration":0,"level":"","score":0,"digest":"0","message":"","meta":""})");
}

// Text is bytes, so "SELECT 1" appears as the base64 "U0VMRUNUIDE=". The second rule result shows
// an empty message key being left out.
TEST(RecordsJSON, QuerySample) {
  QuerySample s;
  s.Query = kAbove53;
  s.Database = "shop";
  s.User = "app";
  s.Origin = "10.0.0.5";
  s.ApplicationName = "web";
  s.Host = 7;
  s.Ts = 1700000001;
  s.Latency = 0.000123;
  s.Text = "SELECT 1";
  s.Truncated = true;
  s.SampleError = "ER_LOCK_WAIT_TIMEOUT";
  s.SampleWarnings = 2;
  s.Plan = R"({"query_block":{}})";
  s.FailedRules = std::vector<RuleResult>{{"r1", "too slow"}, {"r2", ""}};
  s.ExplainError = api_client::ExplainError{1046, "ER_NO_DB_ERROR", "No database selected"};
  s.ConnectionId = "42";
  s.TextEmptyReason = "x";
  const std::string full =
      R"({"query":"9007199254740993","db":"shop","user":"app","origin":"10.0.0.5",)"
      R"("applicationName":"web","host":7,"ts":1700000001,"latency":0.000123,)"
      R"("text":"U0VMRUNUIDE=","truncated":true,"sampleerror":"ER_LOCK_WAIT_TIMEOUT",)"
      R"("samplewarnings":2,"plan":"{\"query_block\":{}}",)"
      R"("FailedRules":[{"id":"r1","message":"too slow"},{"id":"r2"}],)"
      R"("explainError":{"code":1046,"codeStr":"ER_NO_DB_ERROR","message":"No database selected"},)"
      R"("connectionId":"42","textEmptyReason":"x"})";
  expectGolden(s, full);

  // Internal working data never reaches JSON, in either direction.
  QuerySample withInternal = s;
  // Compared through ToJSON only, not expectGolden, because reading cannot fill Internal back in.
  withInternal.Internal = {{"digest", "select ?"}};
  EXPECT_EQ(ToJSON(withInternal), full);

  // Withheld text: null text, null rules, no plan or EXPLAIN error.
  QuerySample withheld;
  // Absent Text and FailedRules are written as null, while absent Plan and ExplainError are left
  // out entirely. This shows the two ways an absent field can appear.
  withheld.TextEmptyReason = "text-disabled";
  expectGolden(withheld,
               R"({"query":"0","db":"","user":"","origin":"","applicationName":"","host":0,)"
               R"("ts":0,"latency":0,"text":null,"truncated":false,"FailedRules":null,)"
               R"("textEmptyReason":"text-disabled"})");

  // Present but empty: text "", rules [], plan "" and an all-zero EXPLAIN error
  // are written.
  QuerySample empty;
  // Present-but-empty values differ from absent ones: "" instead of null, [] instead of null, and
  // plan and explainError now appear.
  empty.Text = "";
  empty.FailedRules = std::vector<RuleResult>{};
  empty.Plan = "";
  empty.ExplainError = api_client::ExplainError{};
  expectGolden(empty,
               R"({"query":"0","db":"","user":"","origin":"","applicationName":"","host":0,)"
               R"("ts":0,"latency":0,"text":"","truncated":false,"plan":"","FailedRules":[],)"
               R"("explainError":{"code":0,"codeStr":"","message":""}})");
}

TEST(RecordsJSON, QueryAndAgentRecords) {
  // Query's id is a decimal string, unlike Assert's id below.
  expectGolden(Query{kMaxU64, 1700000000, "select", "select * from t where id = ?"},
               R"({"id":"18446744073709551615","created":1700000000,"type":"select",)"
               R"("digest":"select * from t where id = ?"})");

  // A negative pid checks signed integer writing. The aggregate initializer follows field order.
  AgentStatus st{-1,       "1.2.3", 10,
                 "abc123", 20,      std::vector<AgentTaskStatus>{{"checkin", "OK", "", 30}}};
  expectGolden(st, R"({"pid":-1,"version":"1.2.3","started":10,"sha":"abc123","ts":20,)"
                   R"("tasks":[{"name":"checkin","status":"OK","event":"","ts":30}]})");
  // An absent tasks list is written as null, not left out.
  expectGolden(AgentStatus{}, R"({"pid":0,"version":"","started":0,"sha":"","ts":0,"tasks":null})");

  AgentFeature f{"DB Connection", "connection to the server", "OK", "info", "", {}, 5};
  // Inserted as b then a; std::map iterates in ascending key order, so the JSON has a before b.
  f.Attributes = {{"b", "2"}, {"a", "1"}};
  expectGolden(f,
               R"({"name":"DB Connection","description":"connection to the server","state":"OK",)"
               R"("severity":"info","extra":"","attributes":{"a":"1","b":"2"},"ts":5})");
  // An empty attributes map is left out, while the other keys stay.
  f.Attributes.clear();
  expectGolden(f,
               R"({"name":"DB Connection","description":"connection to the server","state":"OK",)"
               R"("severity":"info","extra":"","ts":5})");
  // A top-level list, as the feature and assert endpoints send them.
  expectGolden(std::vector<AgentFeature>{}, "[]");
  // A top-level absent optional writes "null", and reading "null" gives back an absent optional.
  expectGolden(std::optional<std::vector<AgentFeature>>{}, "null");
}

TEST(RecordsJSON, Assert) {
  Assert a;
  // Reading this needs a 20-digit bare integer parsed exactly, not through double.
  a.ID = kMaxU64;  // a JSON number here, not a string
  a.Host = 7;
  a.AssertType = 1;
  a.CheckTs = 100;
  a.LastSeen = 99;
  a.Passed = true;
  a.Suppressed = 255;
  a.UserSuppressed = 4;
  a.Condition = "agent.db.connection";
  a.Message = "ok";
  a.Severity = "warn";
  a.ObjectsID = 12;
  // The spaced source is stored in compact form with numbers normalized (1.0 becomes 1, 2e0
  // becomes 2) while keeping key order b, a, as the golden output shows.
  a.Objects = raw(R"( { "b" : [1.0, 2e0, "x"], "a": null } )");
  expectGolden(a, R"({"id":18446744073709551615,"host":7,"assertType":1,"checkTs":100,)"
                  R"("lastSeen":99,"passed":true,"suppressed":255,"userSuppressed":4,)"
                  R"("condition":"agent.db.connection","message":"ok","severity":"warn",)"
                  R"("objectsID":12,"objects":{"b":[1,2,"x"],"a":null}})");
  // The zero Assert leaves out objectsID and objects.
  expectGolden(Assert{},
               R"({"id":0,"host":0,"assertType":0,"checkTs":0,"lastSeen":0,"passed":false,)"
               R"("suppressed":0,"userSuppressed":0,"condition":"","message":"","severity":""})");
}

TEST(RecordsJSON, HostAndHostList) {
  Host h;
  h.ID = 7;
  h.UUID = "u";
  h.Created = 1;
  h.Updated = 2;
  h.Deleted = 3;
  h.LastSeen = 4;
  h.Parent = 5;
  // A bare number above 2^53 checks the reader's exact integer path for a non-string identifier.
  h.Cluster = kAbove53;
  h.Name = "db1";
  h.Bindings = std::vector<std::string>{"10.0.0.5:3306"};
  h.Type = "mysql";
  h.Description = "MySQL on db1";
  h.Status = -2;
  // Tag elements are arbitrary JSON values; a RawJSON holding null is written as null inside the
  // array.
  h.Tags = std::vector<RawJSON>{raw(R"("env:prod")"), raw(R"({"k":"v"})"), raw("0.5"), raw("null")};
  h.Os = "linux";
  h.Arch = "amd64";
  // options and credentials are left out when empty, as the Host{} golden below shows.
  h.Options = {{"o", "1"}};
  h.Credentials = {{"user", "bw"}};
  h.Discovered = 6;
  const std::string host =
      R"({"id":7,"uuid":"u","created":1,"updated":2,"deleted":3,"lastSeen":4,"parent":5,)"
      R"("cluster":9007199254740993,"name":"db1","bindings":["10.0.0.5:3306"],"type":"mysql",)"
      R"("description":"MySQL on db1","status":-2,"tags":["env:prod",{"k":"v"},0.5,null],)"
      R"("os":"linux","arch":"amd64","options":{"o":"1"},"credentials":{"user":"bw"},"discovered":6})";
  expectGolden(h, host);
  expectGolden(Host{},
               R"({"id":0,"uuid":"","created":0,"updated":0,"deleted":0,"lastSeen":0,"parent":0,)"
               R"("cluster":0,"name":"","bindings":null,"type":"","description":"","status":0,)"
               R"("tags":null,"os":"","arch":"","discovered":0})");

  // The golden text is built by concatenation, so the nested Host must be written byte-for-byte as
  // it is at top level.
  expectGolden(hostList{std::vector<Host>{h}}, R"({"data":[)" + host + "]}");
  expectGolden(hostList{}, R"({"data":null})");
}

TEST(RecordsJSON, TagsAndConfig) {
  // Absent lists are written as null and empty ones as [], in both fields.
  expectGolden(TagsPayload{std::vector<Tag>{{"env", "prod"}}, std::vector<std::string>{"old"}},
               R"({"additions":[{"key":"env","value":"prod"}],"removals":["old"]})");
  expectGolden(TagsPayload{}, R"({"additions":null,"removals":null})");
  expectGolden(TagsPayload{std::vector<Tag>{}, std::vector<std::string>{}},
               R"({"additions":[],"removals":[]})");

  ConfigData c;
  // Output puts api-key before host-id by key order. host-id's empty source and false sensitive
  // are left out, leaving only value.
  c.Elems = std::map<std::string, ConfigElem>{{"host-id", {"7", "", false}},
                                              {"api-key", {"secret", "cmdline", true}}};
  expectGolden(c, R"({"Elems":{"api-key":{"value":"secret","source":"cmdline","sensitive":true},)"
                  R"("host-id":{"value":"7"}}})");
  expectGolden(ConfigData{}, R"({"Elems":null})");
  expectGolden(ConfigData{std::map<std::string, ConfigElem>{}}, R"({"Elems":{}})");
  // A plain string map uses the same sorted keys and escapes: pass comes first and its quote is
  // written as \".
  expectGolden(std::map<std::string, std::string>{{"user", "bw"}, {"pass", "p\"w"}},
               R"({"pass":"p\"w","user":"bw"})");
}

// Every case goes through Event.Duration. The writer and reader see a real record field, not the
// writer alone.
TEST(RecordsJSON, FloatsAreShortestAndNonFiniteIsNull) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e-7, "1e-7"},
      {123456789.125, "123456789.125"},
      {1e21, "1e+21"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    Event e;
    e.Duration = c.v;
    const std::string json = ToJSON(e);
    // The trailing comma, where level follows duration, makes sure no extra digits follow the
    // expected form.
    EXPECT_THAT(json, HasSubstr(R"("duration":)" + c.want + ",")) << c.want;
    Event back;
    ASSERT_TRUE(FromJSON(json, &back)) << json;
    // Non-finite values are written as null, and null reads back as zero, so NaN and infinities
    // cannot round-trip.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(back.Duration, c.v) << c.want;  // exact, not approximately
    } else {
      EXPECT_EQ(back.Duration, 0) << c.want;
    }
  }
}

TEST(RecordsJSON, TextsAreEscapedAndInvalidUTF8Replaced) {
  struct Case {
    std::string in;
    std::string want;  // the JSON string written
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t\x01\x1f\x7f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // cut 3-byte sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong '/'
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays
  };
  // 0x7f is not below 0x20, so it is written raw, and '/' is not escaped. Invalid input gets one
  // U+FFFD per bad byte: the cut two-byte prefix of a three-byte sequence gives two.
  for (const auto& c : cases) {
    JSONWriter w;
    w.String(c.in);
    EXPECT_EQ(w.Text(), c.want) << c.in;
  }

  // Everywhere in a record: values, map keys, list elements. The request is
  // never refused for it.
  AgentFeature f;
  // Replacement applies to map keys as well as values, so ToJSON still succeeds rather than
  // refusing the record.
  f.Name = "n\xfe";
  f.Attributes = {{"k\xc3", "v\x80"}};
  EXPECT_EQ(ToJSON(f), R"({"name":"n\ufffd","description":"","state":"","severity":"","extra":"",)"
                       R"("attributes":{"k\ufffd":"v\ufffd"},"ts":0})");

  // Input holding invalid UTF-8 reads with the same replacement.
  Event e;
  // The 0xff is replaced before parsing, so Message holds the UTF-8 encoding of U+FFFD (EF BF BD)
  // between a and b.
  ASSERT_TRUE(
      FromJSON("{\"message\":\"a\xff"
               "b\"}",
               &e));
  EXPECT_EQ(e.Message,
            "a\xef\xbf\xbd"
            "b");
}

TEST(RecordsJSON, Base64) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xff\xfe\x80", 4), "AP/+gA=="},
  };
  // The cases cover each padding length: 1 byte gives two '=', 2 bytes give one, 3 bytes give
  // none, and 4 bytes give two again.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.text);
    auto back = DecodeBase64(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  // CR and LF are skipped, so line-wrapped base64 decodes to the same bytes.
  EXPECT_EQ(DecodeBase64("Zm9v\r\nYg==").value_or("?"), "foob");
  // These fail through short padding, excess padding, padding in the middle, a byte outside the
  // alphabet, and padding at the start.
  for (const char* bad : {"Zg=", "Z===", "Zm9=Yg==", "Zm$v", "=m9v"}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }

  // Bytes are not text: invalid UTF-8 travels intact in base64.
  QuerySample s;
  // Bytes 0xff 0x00 are not valid UTF-8, yet they travel as "/wA=" with no U+FFFD, because Text is
  // a bytes field.
  s.Text = std::string("\xff\x00", 2);
  const std::string json = ToJSON(s);
  EXPECT_THAT(json, HasSubstr(R"("text":"/wA=")"));
  QuerySample back;
  ASSERT_TRUE(FromJSON(json, &back));
  EXPECT_EQ(back.Text, s.Text);
}

TEST(RecordsJSON, DecimalStringIdentifiers) {
  Query q;
  ASSERT_TRUE(FromJSON(R"({"id":"18446744073709551615"})", &q));
  EXPECT_EQ(q.Id, kMaxU64);
  // The same variable is reused; success overwrites the Id set by the previous read.
  ASSERT_TRUE(FromJSON(R"({"id":9007199254740993})", &q));  // bare integer accepted
  EXPECT_EQ(q.Id, kAbove53);

  // Rejected inputs: the empty string, a sign, leading white space, a trailing non-digit, 2^64
  // (one past the range), a fraction and a boolean. Each error must begin with the key.
  for (const char* bad :
       {R"({"id":""})", R"({"id":"-1"})", R"({"id":"+1"})", R"({"id":" 1"})", R"({"id":"1x"})",
        R"({"id":"18446744073709551616"})", R"({"id":1.5})", R"({"id":true})"}) {
    auto st = FromJSON(bad, &q);
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().Text(), HasSubstr("json: id: ")) << bad;
  }
}

TEST(RecordsJSON, ReadingRules) {
  // Unknown keys are ignored; missing keys and null leave zero values.
  Event e;
  // An unknown key is skipped even with nested content. Null for level leaves "", and null for
  // alert leaves it absent.
  ASSERT_TRUE(FromJSON(R"({"zzz":[1,{"a":2}],"type":"t","level":null,"alert":null})", &e));
  Event want;
  want.Type = "t";
  EXPECT_TRUE(e == want);

  // Only the first value is read.
  Tag t;
  // The trailing garbage, an unclosed brace included, is never looked at, so this succeeds.
  ASSERT_TRUE(FromJSON(R"({"key":"k"} trailing {)", &t));
  EXPECT_EQ(t.Key, "k");

  // Lists of records.
  std::optional<std::vector<Event>> events;
  ASSERT_TRUE(FromJSON(R"([{"start":1},{"start":2}])", &events));
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->size(), 2u);
  // Reading null into an optional list resets it to absent; it does not keep the previous two
  // events.
  ASSERT_TRUE(FromJSON("null", &events));
  EXPECT_FALSE(events.has_value());

  // No value at all is the end of input; a cut value is an ordinary error.
  for (const char* none : {"", " \n\t"}) {
    // Empty or white-space-only input gives kEOF, which tells "no value" apart from the broken
    // value below.
    auto st = FromJSON(none, &t);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(errors::kEOF));
  }
  auto cut = FromJSON(R"({"key":)", &t);
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().Is(errors::kEOF));

  // Type and range errors name the key; the destination is left alone.
  struct Bad {
    const char* json;
    const char* want;
  } bad[] = {
      {R"({"start":"1"})", "json: start: cannot read string as unsigned 32-bit integer"},
      {R"({"start":4294967296})", "json: start: number 4294967296 out of range"},
      {R"({"start":-1})", "json: start: number -1 out of range"},
      {R"({"start":1.5})", "json: start: cannot read number 1.5 as unsigned 32-bit integer"},
      {R"({"duration":"x"})", "json: duration: cannot read string as number"},
      {R"({"internal":1})", "json: internal: cannot read number as boolean"},
      {R"({"message":{}})", "json: message: cannot read object as text"},
      {R"([1])", "json: cannot read array as object"},
  };
  // Each destination is pre-set so the test can check that *out is replaced only on success, with
  // no partial fill.
  for (const auto& b : bad) {
    Event dest;
    dest.Type = "keep";
    auto st = FromJSON(b.json, &dest);
    ASSERT_FALSE(st) << b.json;
    EXPECT_THAT(st.error().Text(), HasSubstr(b.want)) << b.json;
    EXPECT_EQ(dest.Type, "keep");
  }
  Assert a;
  // Suppressed is 8-bit, so 256 is one past its range.
  auto st = FromJSON(R"({"suppressed":256})", &a);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("out of range for unsigned 8-bit integer"));
  AgentStatus s;
  // The error path includes the list index: [1] is the second task, whose ts is a string.
  st = FromJSON(R"({"tasks":[{"ts":1},{"ts":"x"}]})", &s);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("json: tasks: [1]: ts: "));
  QuerySample q;
  // Bad base64 in a bytes field is a reading error naming the key.
  st = FromJSON(R"({"text":"not base64!"})", &q);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("json: text: illegal base64 data"));
}

TEST(RecordsJSON, RawJSON) {
  EXPECT_TRUE(RawJSON().empty());
  EXPECT_EQ(raw(R"( [ 1.50 , "a\u00e9" , {"z":1,"a":true} ] )").Text(),
            "[1.5,\"a\xc3\xa9\",{\"z\":1,\"a\":true}]");  // key order kept
  // Parse demands exactly one value: empty input, an unclosed object, two values (which FromJSON
  // would accept by ignoring the rest) and the non-JSON nan all fail.
  for (const char* bad : {"", "{", "[1] [2]", "nan"}) {
    EXPECT_FALSE(RawJSON::Parse(bad)) << bad;
  }
  // 1000 nested arrays must be refused with a depth error rather than parsed.
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  auto r = RawJSON::Parse(deep);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("nested too deeply"));
}

}  // namespace
}  // namespace bw::api_client
