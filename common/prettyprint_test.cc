/*
 * Defines the test types: Tag and Inst are described by DumpRecord specialisations, while Endpoint
 * describes itself with kDumpName and DumpFields and also has a String(). The tests check single-
 * and multi-line layout, references, empty containers, map key order, literal forms, and the
 * difference between the text form and the raw fields.
 */
#include "common/prettyprint.h"

#include <gtest/gtest.h>

namespace inv {

struct Tag {
  std::string Key;
};

struct Inst {
  std::string Id;
  std::vector<Tag> Tags;
};

// A record with a text form.
struct Endpoint {
  static constexpr std::string_view kDumpName = "inv.Endpoint";
  template <typename F>
  void DumpFields(F&& field) const {
    field("Host", Host);
    field("Port", Port);
  }
  // The line feed shows the single-line replacement by a blank and the escaped \n in multi-line
  // mode.
  std::string String() const { return Host + "\n:" + std::to_string(Port); }

  std::string Host;
  std::uint16_t Port = 0;
};

// A negative underlying value shows that enums print through their signed integer form.
enum class Mode : int { kA = -2 };

}  // namespace inv

template <>
struct bw::common::DumpRecord<inv::Tag> {
  static constexpr std::string_view kName = "inv.Tag";
  template <typename F>
  static void Fields(const inv::Tag& v, F&& field) {
    field("Key", v.Key);
  }
};

template <>
struct bw::common::DumpRecord<inv::Inst> {
  static constexpr std::string_view kName = "inv.Inst";
  template <typename F>
  static void Fields(const inv::Inst& v, F&& field) {
    field("Id", v.Id);
    field("Tags", v.Tags);
  }
};

namespace bw::common {
namespace {

using namespace std::chrono_literals;

const inv::Inst kInst{"db1", {inv::Tag{"env"}}};

TEST(PrettyPrintTest, RecordsSingleAndMultiLine) {
  EXPECT_EQ(PrettyPrint(false, kInst), R"(inv.Inst{Id: "db1", Tags: []inv.Tag{inv.Tag{Key: "env"}}})");
  EXPECT_EQ(PrettyPrint(true, kInst),
            "inv.Inst{\n"
            "  Id: \"db1\",\n"
            "  Tags: []inv.Tag{\n"
            "    inv.Tag{\n"
            "      Key: \"env\"}}}");
}

TEST(PrettyPrintTest, References) {
  const inv::Tag tag{"env"};
  // The reference and the record each add a level.
  EXPECT_EQ(PrettyPrint(true, &tag), "&inv.Tag{\n    Key: \"env\"}");
  EXPECT_EQ(PrettyPrint(false, std::optional<inv::Tag>(tag)), R"(&inv.Tag{Key: "env"})");
  EXPECT_EQ(PrettyPrint(false, static_cast<const inv::Tag*>(nullptr)), "nil");
  EXPECT_EQ(PrettyPrint(true, std::shared_ptr<int>()), "nil");
  EXPECT_EQ(PrettyPrint(false, std::make_unique<int>(4)), "&4");
}

TEST(PrettyPrintTest, EmptyListsAndMaps) {
  for (bool multi : {false, true}) {
    EXPECT_EQ(PrettyPrint(multi, std::vector<inv::Tag>{}), "[]inv.Tag(nil)");
    // int prints as int32 because dumpIntName takes the bit count from sizeof.
    EXPECT_EQ(PrettyPrint(multi, std::map<std::string, int>{}), "map[string]int32(nil)");
  }
  EXPECT_EQ(PrettyPrint(false, inv::Inst{"x", {}}), R"(inv.Inst{Id: "x", Tags: []inv.Tag(nil)})");
}

TEST(PrettyPrintTest, MapsInKeyOrder) {
  const std::unordered_map<std::string, std::vector<std::string>> m{{"b", {"2"}}, {"a", {"1", "x"}}};
  EXPECT_EQ(PrettyPrint(false, m), R"(map[string][]string{"a": []string{"1", "x"}, "b": []string{"2"}})");
  EXPECT_EQ(PrettyPrint(true, m),
            "map[string][]string{\n"
            "  \"a\": []string{\n"
            "    \"1\",\n"
            "    \"x\"},\n"
            "  \"b\": []string{\n"
            "    \"2\"}}");
  const std::map<int, bool> ints{{10, true}, {9, false}};
  // Keys are sorted by text, so "10" comes before "9".
  EXPECT_EQ(PrettyPrint(false, ints), R"(map[int32]bool{"10": true, "9": false})") << "ordered by text";
}

TEST(PrettyPrintTest, Literals) {
  EXPECT_EQ(PrettyPrint(false, -5), "-5");
  EXPECT_EQ(PrettyPrint(false, std::int64_t{1} << 40), "1099511627776");
  EXPECT_EQ(PrettyPrint(false, 31u), "0x1f");
  EXPECT_EQ(PrettyPrint(false, std::uint64_t{0}), "0x0");
  EXPECT_EQ(PrettyPrint(false, std::uint8_t{255}), "0xff");
  EXPECT_EQ(PrettyPrint(false, 1.5), "1.5");
  EXPECT_EQ(PrettyPrint(false, 1e6), "1e+06");
  EXPECT_EQ(PrettyPrint(false, true), "true");
  EXPECT_EQ(PrettyPrint(false, std::string("a\"b\\c\nd\x01")), R"("a\"b\\c\nd\x01")");
  EXPECT_EQ(PrettyPrint(false, "plain"), R"("plain")");
  EXPECT_EQ(PrettyPrint(false, inv::Mode::kA), "-2");
  EXPECT_EQ(PrettyPrint(false, 80s), "1m20s");
  EXPECT_EQ(PrettyPrint(false, std::chrono::system_clock::time_point(1609459200s + 500ms)),
            "2021-01-01T00:00:00.5Z");
  // A fixed array stays on one line even with multiLine true.
  EXPECT_EQ(PrettyPrint(true, std::array<std::uint8_t, 4>{10, 0, 0, 1}), "[4]uint8{0xa, 0x0, 0x0, 0x1}");
  // 2.0 prints as "2" through the 'g' float format.
  EXPECT_EQ(PrettyPrint(false, std::vector<std::optional<double>>{2.0, std::nullopt}), "[]*float64{&2, nil}");
}

TEST(PrettyPrintTest, TextFormsAndRaw) {
  const inv::Endpoint ep{"db1", 3306};
  EXPECT_EQ(PrettyPrint(false, ep), R"(inv.Endpoint{"db1 :3306"})") << "line ends become blanks";
  EXPECT_EQ(PrettyPrint(true, ep), "inv.Endpoint{\n  \"db1\\n:3306\"}");
  // Raw writes the fields instead of String(); Port 3306 is 0xcea.
  EXPECT_EQ(PrettyPrintRaw(false, ep), R"(inv.Endpoint{Host: "db1", Port: 0xcea})");
  // Raw mode also reaches records nested inside a list.
  EXPECT_EQ(PrettyPrintRaw(true, std::vector<inv::Endpoint>{ep}),
            "[]inv.Endpoint{\n"
            "  inv.Endpoint{\n"
            "    Host: \"db1\",\n"
            "    Port: 0xcea}}");
}

}  // namespace
}  // namespace bw::common
