/*
 * Checks the QuerySample stream mapping against bytes from the peer's encoder and against this
 * side's own writer. One test decodes the fixed fixture into two samples and then reaches the
 * clean end. Another writes samples and reads them back, showing which present-but-empty fields
 * come back absent. A third writes a record of a different struct type to show that fields are
 * matched by name and unknown ones are skipped. The last writes records that must be refused and
 * matches each error text.
 */
#include "api-client/records_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "recordstream/io.h"

namespace bw::api_client {
namespace {

// Turns pairs of hex digits into bytes; a trailing odd digit is dropped, and a non-hex pair makes
// std::stoi throw.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Two samples as the sniffer's own encoder writes them: every field set
// (Internal {"a": 00 01, "b": empty}), then one with only Query 7.
constexpr char kPeerSamples[] =
    "fe010dff810301010b517565727953616d706c6501ff820001120105517565727901060001084461746162617365010c000104"
    "55736572010c0001064f726967696e010c00010f4170706c69636174696f6e4e616d65010c000104486f73740106000102547301"
    "060001074c6174656e6379010800010454657874010a0001095472756e6361746564010200010b53616d706c654572726f72010c"
    "00010e53616d706c655761726e696e67730106000104506c616e010c00010b4661696c656452756c657301ff8600010c4578706c"
    "61696e4572726f7201ff8800010c436f6e6e656374696f6e4964010c000108496e7465726e616c01ff8a00010f54657874456d70"
    "7479526561736f6e010c00000021ff85020101125b5d2a6d61696e2e52756c65526573756c7401ff860001ff8400001fff830301"
    "02ff8400010201024964010c0001074d657373616765010c0000003bff870301010c4578706c61696e4572726f7201ff88000103"
    "0104436f64650104000107436f6465537472010c0001074d657373616765010c00000022ff89040101126d61705b737472696e67"
    "5d5b5d75696e743801ff8a00010c010a0000ff85ff8201f8ffffffffffffffff010473686f700103617070010831302e302e302e"
    "3702fe303901fc59682f0001fed03f010873656c65637420310101020201127b2271756572795f626c6f636b223a7b7d7d010201"
    "0272310108746f6f20736c6f7700010272320001010101014501036261640001023432010201610200010162000101780005ff82"
    "010700";

// The sample the first fixture record must decode to, field for field; Query uses the largest
// 64-bit value to cover the top of the unsigned range.
QuerySample fullSample() {
  QuerySample s;
  s.Query = 18446744073709551615ULL;
  s.Database = "shop";
  s.User = "app";
  s.Origin = "10.0.0.7";
  s.Host = 12345;
  s.Ts = 1500000000;
  s.Latency = 0.25;
  s.Text = "select 1";
  s.Truncated = true;
  s.SampleWarnings = 2;
  s.Plan = R"({"query_block":{}})";
  s.FailedRules = std::vector<RuleResult>{{"r1", "too slow"}, {"r2", ""}};
  s.ExplainError = api_client::ExplainError{-1, "E", "bad"};
  s.ConnectionId = "42";
  // The two-byte string needs its explicit length, since its first byte is zero and a C-string
  // constructor would stop there.
  s.Internal = {{"a", std::string("\0\1", 2)}, {"b", ""}};
  s.TextEmptyReason = "x";
  return s;
}

TEST(RecordsStreamTest, ReadsThePeersSamples) {
  recordstream::StringSource src(unhex(kPeerSamples));
  recordstream::Reader r(src);
  auto first = ReadQuerySample(r);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, fullSample());
  auto second = ReadQuerySample(r);
  ASSERT_TRUE(second) << second.error().Text();
  QuerySample only7;
  only7.Query = 7;
  EXPECT_EQ(*second, only7);  // no text, plan, rules or EXPLAIN error: all absent
  // After the two records the source is empty, and the reader's clean-end error reaches the caller
  // unchanged.
  auto end = ReadQuerySample(r);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(errors::kEOF));
}

TEST(RecordsStreamTest, RoundTrip) {
  QuerySample empty;
  empty.Text = "";  // the stream cannot tell an empty text from none
  empty.FailedRules = std::vector<RuleResult>{};
  QuerySample emptyBack;
  // Each pair holds what is written and what must come back: the full sample comes back equal,
  // while the empty one loses its present-but-empty Text and FailedRules.
  for (const auto& [in, out] : {std::pair{fullSample(), fullSample()}, std::pair{empty, emptyBack}}) {
    recordstream::StringSink sink;
    recordstream::Writer w(sink);
    ASSERT_TRUE(WriteQuerySample(w, in));
    // Writing twice checks that a second record from the same writer decodes as well as the first.
    ASSERT_TRUE(WriteQuerySample(w, in));
    recordstream::StringSource src(sink.Data());
    recordstream::Reader r(src);
    for (int i = 0; i < 2; ++i) {
      auto got = ReadQuerySample(r);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, out);
    }
  }
}

// Fields matched by name: a writer with other fields, other order and an
// extra nested field of its own still gives the fields both know.
TEST(RecordsStreamTest, MatchesFieldsByNameAndSkipsUnknownOnes) {
  using recordstream::TypeDesc;
  using recordstream::Value;
  // Static because StructOf and SliceOf take these descriptors by address: other refers to extras,
  // which refers to extra.
  static const TypeDesc extra = TypeDesc::StructOf("Extra", {{"Deep", &TypeDesc::String()}});
  static const TypeDesc extras = TypeDesc::SliceOf("[]Extra", extra);
  static const TypeDesc other = TypeDesc::StructOf("SnifferSample", {{"Extras", &extras},
                                                                     {"User", &TypeDesc::String()},
                                                                     {"Query", &TypeDesc::Uint()},
                                                                     {"Future", &TypeDesc::Float()}});
  Value e = Value::Struct();
  e.Add("Deep", Value::String("z"));
  Value list = Value::Slice();
  list.items = {e, e};
  Value v = Value::Struct();
  // Extras, a slice of nested structs, and Future are unknown to QuerySample and must be skipped;
  // the field order also differs from QuerySampleType.
  v.Add("Extras", list).Add("User", Value::String("u")).Add("Query", Value::Uint(9)).Add("Future", Value::Float(1));
  recordstream::StringSink sink;
  recordstream::Writer w(sink);
  ASSERT_TRUE(w.Write(other, v));
  recordstream::StringSource src(sink.Data());
  recordstream::Reader r(src);
  auto got = ReadQuerySample(r);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->User, "u");
  EXPECT_EQ(got->Query, 9u);
}

TEST(RecordsStreamTest, RefusesRecordsThatAreNotSamples) {
  using recordstream::TypeDesc;
  using recordstream::Value;
  static const TypeDesc wrongKind = TypeDesc::StructOf("S", {{"Ts", &TypeDesc::String()}});
  static const TypeDesc tooBig = TypeDesc::StructOf("S", {{"SampleWarnings", &TypeDesc::Uint()}});
  static const TypeDesc unrelated = TypeDesc::StructOf("MetricAgentData", {{"Name", &TypeDesc::String()}});
  struct Case {
    const TypeDesc* type;
    Value value;
    const char* error;
  };
  Value v1 = Value::Struct();
  v1.Add("Ts", Value::String("now"));
  Value v2 = Value::Struct();
  // 1ULL << 32 is 4294967296, which is larger than SampleWarnings's type can hold, as the expected
  // error shows.
  v2.Add("SampleWarnings", Value::Uint(1ULL << 32));
  Value v3 = Value::Struct();
  v3.Add("Name", Value::String("sql_mode"));
  const Case cases[] = {
      {&wrongKind, v1, "field Ts: a string where a uint is expected"},
      {&tooBig, v2, "field SampleWarnings: value 4294967296 out of range"},
      {&unrelated, v3, "record type MetricAgentData has no field of a query sample"},
      {&TypeDesc::String(), Value::String("x"), "a string where a query sample is expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    recordstream::StringSink sink;
    recordstream::Writer w(sink);
    ASSERT_TRUE(w.Write(*c.type, c.value));
    recordstream::StringSource src(sink.Data());
    recordstream::Reader r(src);
    auto got = ReadQuerySample(r);
    ASSERT_FALSE(got);
    // A substring match, because each error also carries the "recordstream: " prefix.
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
  }
}

}  // namespace
}  // namespace bw::api_client
