/*
 * Checks the record stream against fixed bytes from the peer's encoder and against itself: wire
 * primitives, byte-exact writer output, reading the peer's stream, zero-field omission, refused
 * values, round trips of nested and non-struct values, and the reader's errors and limits. unhex
 * and hex convert between byte strings and lowercase hex, so expected bytes can be written as
 * text. Type descriptions are statics so their addresses stay fixed, as the writer's numbering
 * requires.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "recordstream/reader.h"
#include "recordstream/wire.h"
#include "recordstream/writer.h"

namespace bw::recordstream {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  // Takes two digits at a time; a trailing odd digit is ignored.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    // High nibble first, so each byte becomes exactly two characters.
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

const TypeDesc& agentDataType() {
  // Static because the writer numbers types by address, so the description must outlive every
  // Writer that uses it.
  static const TypeDesc t = TypeDesc::StructOf(
      "MetricAgentData", {{"Type", &TypeDesc::Uint()}, {"Name", &TypeDesc::String()}, {"Value", &TypeDesc::String()}});
  return t;
}

Value agentData(uint64_t type, std::string_view name, std::string_view value) {
  Value v = Value::Struct();
  v.Add("Type", Value::Uint(type)).Add("Name", Value::String(name)).Add("Value", Value::String(value));
  return v;
}

// Written by the peer's own encoder: the description of MetricAgentData,
// then {1 sql_mode ANSI} and {2 h v}.
constexpr char kAgentDataStream[] =
    "39ff810301010f4d65747269634167656e744461746101ff8200010301045479706501060001044e616d65010c00010556616c"
    "7565010c00000015ff820101010873716c5f6d6f64650104414e534900"
    "0bff82010201016801017600";

TEST(WireTest, Primitives) {
  struct Case {
    uint64_t u;
    const char* hex;
  };
  // Each value is checked both against its fixed encoding and by reading it back.
  const Case uints[] = {{0, "00"}, {127, "7f"}, {128, "ff80"}, {256, "fe0100"},
                        {std::numeric_limits<uint64_t>::max(), "f8ffffffffffffffff"}};
  for (const Case& c : uints) {
    std::string out;
    wire::PutUint(out, c.u);
    EXPECT_EQ(hex(out), c.hex);
    wire::Buf b(out);
    EXPECT_EQ(b.Uint().value(), c.u);
  }
  // The extremes of int64_t are included so the round trip covers the whole range.
  const int64_t ints[] = {0, -1, 1, -65, 65, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  for (int64_t i : ints) {
    std::string out;
    wire::PutInt(out, i);
    wire::Buf b(out);
    EXPECT_EQ(b.Int().value(), i);
  }
  std::string neg;
  wire::PutInt(neg, -65);
  EXPECT_EQ(hex(neg), "ff81");
  // Compared with ==, so each must come back exactly, infinity included.
  const double floats[] = {0, 0.25, -1.5, 1e300, std::numeric_limits<double>::infinity()};
  for (double f : floats) {
    std::string out;
    wire::PutFloat(out, f);
    wire::Buf b(out);
    EXPECT_EQ(b.Float().value(), f);
  }
  std::string quarter;
  wire::PutFloat(quarter, 0.25);
  EXPECT_EQ(hex(quarter), "fed03f");
  // Bad encodings: a byte count above 8, a truncated number, a length past the end.
  EXPECT_FALSE(wire::Buf(unhex("f7")).Uint());
  EXPECT_FALSE(wire::Buf(unhex("fe01")).Uint());
  EXPECT_FALSE(wire::Buf(unhex("0561")).Bytes());
}

TEST(WriterTest, MatchesThePeersEncodingByteForByte) {
  StringSink sink;
  Writer w(sink);
  ASSERT_TRUE(w.Write(agentDataType(), agentData(1, "sql_mode", "ANSI")));
  ASSERT_TRUE(w.Write(agentDataType(), agentData(2, "h", "v")));
  // Both records go through one writer, so the description appears once, before the first record.
  EXPECT_EQ(hex(sink.Data()), kAgentDataStream);
}

TEST(ReaderTest, ReadsThePeersStream) {
  StringSource src(unhex(kAgentDataStream));
  Reader r(src);
  auto v1 = r.Next();
  ASSERT_TRUE(v1) << v1.error().Text();
  ASSERT_NE(r.LastType(), nullptr);
  EXPECT_EQ(r.LastType()->name, "MetricAgentData");
  EXPECT_EQ(v1->Field("Type")->u, 1u);
  EXPECT_EQ(v1->Field("Name")->s, "sql_mode");
  EXPECT_EQ(v1->Field("Value")->s, "ANSI");
  auto v2 = r.Next();
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->Field("Name")->s, "h");
  // The stream ends cleanly after the second message, so the third call reports kEOF rather than a
  // truncation error.
  auto end = r.Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(errors::kEOF));
}

TEST(WriterTest, ZeroFieldsAreLeftOutAndDescriptionsGoOncePerStream) {
  StringSink sink;
  {
    Writer w(sink);
    ASSERT_TRUE(w.Write(agentDataType(), agentData(0, "", "")));
  }
  // Description, then a value of just its type id and the end mark.
  EXPECT_EQ(hex(sink.Data()).substr(hex(sink.Data()).size() - 8), "03ff8200");
  // A new writer (a new connection) describes the type again.
  std::string first = sink.Data();
  sink.Clear();
  Writer w2(sink);
  ASSERT_TRUE(w2.Write(agentDataType(), agentData(0, "", "")));
  // Byte-identical because type numbering is kept per Writer, not shared through the sink.
  EXPECT_EQ(sink.Data(), first);
}

TEST(WriterTest, RefusesValuesThatDoNotFitTheirType) {
  StringSink sink;
  Writer w(sink);
  Value bad = Value::Struct();
  // Type is declared uint in agentDataType, so a string for it is refused and the error names the
  // field.
  bad.Add("Type", Value::String("x"));
  auto s = w.Write(agentDataType(), bad);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("field Type"), std::string::npos) << s.error().Text();
  Value unknown = Value::Struct();
  unknown.Add("Nope", Value::Uint(1));
  EXPECT_FALSE(w.Write(agentDataType(), unknown));
  // Both failures happen before any byte reaches the sink, so a refused value leaves no
  // description behind.
  EXPECT_TRUE(sink.Data().empty());  // nothing went out, not even the description
  Writer small(sink, Limits{.maxMessageBytes = 16});
  // Under a 16-byte message limit, a 100-byte name cannot fit.
  EXPECT_FALSE(small.Write(agentDataType(), agentData(1, std::string(100, 'x'), "")));
}

// Nested lists, maps and structs, a recursive type, and fields the reader's
// side does not know: everything written comes back.
TEST(RoundTripTest, NestedTypes) {
  // Not const: Node's fields refer to nodes, a slice of Node, so they are set after nodes exists;
  // the empty check keeps repeated runs from setting them again.
  static TypeDesc node = TypeDesc::StructOf("Node", {});
  static const TypeDesc nodes = TypeDesc::SliceOf("[]Node", node);
  static const TypeDesc attrs = TypeDesc::MapOf("map[string][]uint8", TypeDesc::String(), TypeDesc::Bytes());
  static const TypeDesc pair = TypeDesc::ArrayOf("[2]float64", TypeDesc::Float(), 2);
  if (node.fields.empty()) {
    node.fields = {{"Name", &TypeDesc::String()}, {"Kids", &nodes}, {"Attrs", &attrs},
                   {"Pair", &pair},               {"N", &TypeDesc::Int()}, {"On", &TypeDesc::Bool()}};
  }
  Value leaf = Value::Struct();
  leaf.Add("Name", Value::String("leaf")).Add("N", Value::Int(-3));
  Value kids = Value::Slice();
  kids.items.push_back(leaf);
  // A struct is never zero, so this empty element is sent and comes back as a struct with no
  // items.
  kids.items.push_back(Value::Struct());  // an empty element still counts
  Value m = Value::Map();
  // Map items alternate key and value: two entries, the second with an empty byte value.
  m.items = {Value::String("a"), Value::Bytes(std::string("\0\1", 2)), Value::String("b"), Value::Bytes("")};
  Value arr;
  // No factory exists for arrays, so the kind is set directly.
  arr.kind = Kind::kArray;
  arr.items = {Value::Float(1.5), Value::Float(0)};
  Value root = Value::Struct();
  root.Add("Name", Value::String("root")).Add("Kids", kids).Add("Attrs", m).Add("Pair", arr).Add("On", Value::Bool(true));

  StringSink sink;
  Writer w(sink);
  ASSERT_TRUE(w.Write(node, root));
  ASSERT_TRUE(w.Write(node, leaf));
  StringSource src(sink.Data());
  Reader r(src);
  auto got = r.Next();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Field("Name")->s, "root");
  ASSERT_EQ(got->Field("Kids")->items.size(), 2u);
  EXPECT_EQ(got->Field("Kids")->items[0].Field("N")->i, -3);
  EXPECT_TRUE(got->Field("Kids")->items[1].items.empty());
  ASSERT_EQ(got->Field("Attrs")->items.size(), 4u);
  EXPECT_EQ(got->Field("Attrs")->items[1].s, std::string("\0\1", 2));
  EXPECT_EQ(got->Field("Pair")->items[0].f, 1.5);
  EXPECT_EQ(got->Field("On")->u, 1u);
  // root never set N, so the field is not carried and reads back as null.
  EXPECT_EQ(got->Field("N"), nullptr);  // zero: not sent
  // The second value is read with the Node description already held by this reader.
  auto second = r.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Field("Name")->s, "leaf");
}

TEST(RoundTripTest, TopLevelValueThatIsNotAStruct) {
  static const TypeDesc list = TypeDesc::SliceOf("[]string", TypeDesc::String());
  Value v = Value::Slice();
  // The empty string element must survive: the test expects both items back.
  v.items = {Value::String("x"), Value::String("")};
  StringSink sink;
  Writer w(sink);
  ASSERT_TRUE(w.Write(list, v));
  // Read back through the reader's single-value path, which every value that is not a described
  // struct takes.
  ASSERT_TRUE(w.Write(TypeDesc::Uint(), Value::Uint(300)));
  StringSource src(sink.Data());
  Reader r(src);
  auto got = r.Next();
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->items.size(), 2u);
  EXPECT_EQ(got->items[0].s, "x");
  auto n = r.Next();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(n->u, 300u);
}

// Malformed and hostile input ends in a clear error, never a crash or a huge
// allocation.
TEST(ReaderTest, RefusesMalformedInput) {
  // desc is taken as the description message that opens the peer stream, so cases can repeat it or
  // follow it with a hand-made value.
  const std::string desc = unhex(kAgentDataStream).substr(0, 0x3a);
  struct Case {
    const char* what;
    std::string bytes;
    Limits limits;
    const char* error;
  };
  // Limits left as {} use the defaults; only the cases that test a limit set one.
  const Case cases[] = {
      {"cut inside a message", unhex(kAgentDataStream).substr(0, 20), {}, "unexpected end of stream"},
      {"cut inside the length", unhex("fe"), {}, "unexpected end of stream"},
      {"oversized message", unhex("fc01000000"), {}, "exceeds the limit"},
      {"over a small limit", unhex(kAgentDataStream), Limits{.maxMessageBytes = 32}, "exceeds the limit of 32"},
      {"empty message", unhex("00"), {}, "empty message"},
      {"value of an unknown type", unhex("03ff8200"), {}, "unknown type id 65"},
      {"duplicate description", desc + desc, {}, "duplicate type description"},
      {"description of a built-in id", unhex("020900"), {}, "invalid type id"},
      {"description of the smallest id", unhex("09f8ffffffffffffffff"), {}, "invalid type id 9223372036854775808"},
      {"too many descriptions", desc, Limits{.maxTypes = 0}, "more than 0 type descriptions"},
      {"field number past the type", desc + unhex("04ff820400"), {}, "field number out of range"},
      {"text longer than its message", desc + unhex("05ff82027f61"), {}, "too short"},
      {"extra bytes after the value", desc + unhex("05ff82000000"), {}, "extra data"},
      {"bad integer", desc + unhex("04ff8201f7"), {}, "invalid unsigned integer"},
      {"interface value", unhex("03100000"), {}, "interface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringSource src(c.bytes);
    Reader r(src, c.limits);
    // Next is called until it fails, so a case whose description reads fine still reaches its
    // faulty value.
    Result<Value> got = r.Next();
    while (got) got = r.Next();
    // Matched as a substring, since the reader adds its prefix and wording around the detail.
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
  }
}

TEST(ReaderTest, LimitsNestingAndCounts) {
  static TypeDesc deep = TypeDesc::StructOf("Deep", {});
  // Deep refers to itself through Next; set once, as for Node.
  if (deep.fields.empty()) deep.fields = {{"Next", &deep}};
  Value v = Value::Struct();
  // 40 wrappers around an empty struct nest past the reader's default depth of 32 but stay within
  // 64.
  for (int i = 0; i < 40; ++i) {
    Value outer = Value::Struct();
    outer.Add("Next", std::move(v));
    v = std::move(outer);
  }
  StringSink sink;
  // The writer's own depth limit is raised so that it can write what the default reader will
  // refuse.
  Writer w(sink, Limits{.maxDepth = 100});
  ASSERT_TRUE(w.Write(deep, v));
  {
    StringSource src(sink.Data());
    Reader r(src);  // default depth 32
    auto got = r.Next();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find("nested deeper than 32"), std::string::npos) << got.error().Text();
  }
  {
    StringSource src(sink.Data());
    Reader r(src, Limits{.maxDepth = 64});
    EXPECT_TRUE(r.Next());
  }
  static const TypeDesc list = TypeDesc::SliceOf("[]int", TypeDesc::Int());
  Value many = Value::Slice();
  many.items.assign(10, Value::Int(1));
  sink.Clear();
  Writer w2(sink);
  ASSERT_TRUE(w2.Write(list, many));
  StringSource src(sink.Data());
  // Ten elements against a limit of nine.
  Reader r(src, Limits{.maxElements = 9});
  auto got = r.Next();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("exceeds the limit of 9"), std::string::npos) << got.error().Text();
}

}  // namespace
}  // namespace bw::recordstream
