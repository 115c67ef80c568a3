/*
 * Tests both wire forms. Text lines are checked against fixed strings and against a reader that
 * wants the value back bit for bit, in the fewest digits and with no exponent. Binbuf messages are
 * checked against a byte layout and a decoder, covering fill limits, names too long for the length
 * byte and special values. A last test shows that encoding a sample's points in place gives the
 * same lines and datagrams as its observations.
 */
#include "core/aggregator/encode.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/aggregator/decode.h"

namespace {

using bw::core::aggregator::BinbufMessageBytes;
using bw::core::aggregator::EncodeObservation;
using bw::core::aggregator::EncodeObservationsBinbuf;
using bw::core::aggregator::kMaxDatagramBytes;
using bw::core::telemetry::Observation;
using bw::core::ts::Ts;
namespace decode = bw::testing::aggregator;

// Builds an observation whose timestamp is 0 seconds unless one is given.
Observation obs(uint64_t host, std::string name, double value, char type, uint32_t ts = 0) {
  Observation o;
  o.Host = host;
  o.Name = std::move(name);
  o.Value = value;
  o.Type = static_cast<uint8_t>(type);
  o.Timestamp = Ts(ts);
  return o;
}

TEST(EncodeObservation, TextLines) {
  struct Case {
    Observation o;
    std::string want;
  };
  // Host 0 leaves out the host field; 't' divides by 1000, so 1 becomes 0.001us; 1e21 and 1.5e-7
  // stay plain digits.
  const Case cases[] = {
      {obs(7, "q.count", 3, 'g'), "7 q.count 3 g"},
      {obs(0, "x", 2500, 't'), "x 2.5us t"},
      {obs(0, "x", 1, 't'), "x 0.001us t"},
      {obs(18446744073709551615ull, "a", 0.1, 'c'), "18446744073709551615 a 0.1 c"},
      {obs(1, "d", 1e21, 'd'), "1 d 1000000000000000000000 d"},
      {obs(0, "small", 1.5e-7, 'g'), "small 0.00000015 g"},
      {obs(0, "neg", -42.25, 'g'), "neg -42.25 g"},
      {obs(0, "third", 1.0 / 3, 'g'), "third 0.3333333333333333 g"},
      {obs(0, "big", 123456789012, 'c'), "big 123456789012 c"},
  };
  for (const auto& c : cases) {
    // The prefix shows that the line is appended to out, not written over it.
    std::string out = "prefix|";
    EncodeObservation(out, c.o);
    EXPECT_EQ(out, "prefix|" + c.want);
  }
}

// The fewest significant digits that read back as v, found with the C
// library's own printf and strtod.
int shortestDigits(double v) {
  // %.*e with p - 1 prints p significant digits; the first p that reads back exactly is the
  // shortest, and 17 digits always read back.
  for (int p = 1; p < 17; ++p) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, v);
    if (std::strtod(buf, nullptr) == v) return p;
  }
  return 17;
}

// The significant digits of a plain decimal text: no sign, no point, no
// leading or trailing zeros.
std::string significant(std::string_view text) {
  std::string d;
  for (char c : text) {
    if (c >= '0' && c <= '9') d.push_back(c);
  }
  // Leading zeros go: "0.00000015" leaves "000000015" after the digit filter and "15" here.
  d.erase(0, d.find_first_not_of('0'));
  // For an all-zero text both finds give npos and the string ends empty, which is why zero skips
  // the digit count below.
  d.erase(d.find_last_not_of('0') + 1);
  return d;
}

// Whole numbers of 2^53 and above, like MariaDB's 2^64-1 read as a double,
// must not go out as their exact binary value: 2^64 is 18446744073709552000.
TEST(EncodeObservation, ValuesAreTheShortestPlainTextThatReadsBack) {
  struct Case {
    double v;
    const char* want;  // null: checked by the reader alone
  };
  // A null want means the value has no fixed text to compare; only the read-back, no-exponent and
  // digit-count checks apply.
  const Case cases[] = {
      {18446744073709551615.0, "18446744073709552000"},
      {-18446744073709551615.0, "-18446744073709552000"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {1e23, "100000000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {4.35e-10, "0.000000000435"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.5, "-0.5"},
      {0, "0"},
      {1e15 + 0.3, nullptr},
      {std::numeric_limits<double>::max(), nullptr},
      {std::numeric_limits<double>::lowest(), nullptr},
      {std::numeric_limits<double>::min(), nullptr},
      {std::numeric_limits<double>::denorm_min(), nullptr},
      {-std::numeric_limits<double>::denorm_min(), nullptr},
      {1.7976931348623157e300, nullptr},
      {2.5e-300, nullptr},
      {6.02214076e23, nullptr},
      {1.0 / 3 * 1e-5, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    // The value text is the same for these three types; 't' differs by the division and is checked
    // after the loop.
    for (char type : {'g', 'c', 'd'}) {
      std::string line;
      EncodeObservation(line, obs(3, "v", c.v, type));
      std::string err;
      auto m = decode::DecodeText(line, &err);
      ASSERT_TRUE(m) << err;
      ASSERT_EQ(m->points.size(), 1u);
      const std::string& text = m->points[0].value_text;
      if (c.want) {
        EXPECT_EQ(text, c.want);
      }
      // No exponent is allowed, even for the largest and smallest doubles.
      EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
      // Comparing bits demands an exact read-back, not just equality.
      EXPECT_EQ(std::bit_cast<uint64_t>(m->points[0].value), std::bit_cast<uint64_t>(c.v)) << text;
      if (c.v != 0) {
        EXPECT_EQ(significant(text).size(), static_cast<size_t>(shortestDigits(c.v))) << text;
      }
    }
  }
  // Timings share the form, in microseconds.
  std::string line;
  EncodeObservation(line, obs(0, "t", 18446744073709551615.0, 't'));
  // 2^64 as a double divided by 1000, in the shortest plain digits that read back.
  EXPECT_EQ(line, "t 18446744073709550us t");
}

TEST(EncodeObservation, UnknownTypeIsABug) {
  std::string out;
  try {
    EncodeObservation(out, obs(0, "x", 1, 'z'));
    FAIL() << "no failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unimplemented typez");
  }
}

// The message's bytes, cut at the length its header gives.
std::string bytesOf(const std::vector<std::byte>& buf) {
  size_t len = BinbufMessageBytes(buf);
  return std::string(reinterpret_cast<const char*>(buf.data()), len);
}

TEST(EncodeObservationsBinbuf, TheLayoutByteForByte) {
  std::vector<std::byte> buf(kMaxDatagramBytes);
  std::vector<Observation> o = {obs(1, "a", 1.0, 'c', 2)};
  ASSERT_EQ(EncodeObservationsBinbuf(o, buf), 1u);
  // One record with host 1, timestamp 2, value 1.0, type 'c' and name "a" makes 27 bytes: 16 of
  // header and 11 of record.
  const unsigned char want[] = {0x00, 0x1B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                0x00, 0x02, 0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x63, 0x01, 0x61};
  EXPECT_EQ(bytesOf(buf), std::string(reinterpret_cast<const char*>(want), sizeof want));
}

TEST(EncodeObservationsBinbuf, FillsToTheLimitExactlyThenStartsANewMessage) {
  // 16 + 4 * (10 + 113) = 508: four records fill one datagram exactly.
  std::vector<Observation> o;
  for (int i = 0; i < 5; ++i) {
    o.push_back(obs(99, std::string(112, 'a') + std::to_string(i), i * 1.5, 't', 1700000000));
  }
  o[4].Host = 5;  // the header takes the host of a message's first record
  std::vector<std::byte> buf(kMaxDatagramBytes);
  // The fifth record, needing 123 bytes, finds none left.
  ASSERT_EQ(EncodeObservationsBinbuf(o, buf), 4u);
  std::string err;
  auto m = decode::DecodeBinbuf(bytesOf(buf), &err);
  ASSERT_TRUE(m) << err;
  EXPECT_EQ(m->length_field, 508u);
  ASSERT_EQ(m->points.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(m->points[i].name, o[i].Name);
    EXPECT_EQ(m->points[i].value, o[i].Value);
    EXPECT_EQ(m->points[i].type, 't');
    EXPECT_EQ(m->points[i].host, 99u);
    EXPECT_EQ(m->points[i].second, 1700000000u);
  }
  // The fifth goes alone into the next message, under its own host.
  ASSERT_EQ(EncodeObservationsBinbuf(std::span(o).subspan(4), buf), 1u);
  m = decode::DecodeBinbuf(bytesOf(buf), &err);
  ASSERT_TRUE(m) << err;
  EXPECT_EQ(m->points.at(0).host, 5u);
  EXPECT_EQ(m->points.at(0).second, 1700000000u);
}

TEST(EncodeObservationsBinbuf, StopsAtTheFirstThatDoesNotFitAndWritesNothingWhenNoneFits) {
  std::vector<std::byte> buf(kMaxDatagramBytes, std::byte{0x5A});
  // 16 + 2 * (10 + 200) leaves 72 bytes: the 100-byte name does not fit,
  // the short one after it is not tried.
  std::vector<Observation> o = {obs(1, std::string(200, 'x'), 1, 'g'), obs(1, std::string(200, 'w'), 1, 'g'),
                                obs(1, std::string(100, 'y'), 1, 'g'), obs(1, "z", 1, 'g')};
  // 16 + 2 * 210 = 436; the third record needs 110 of the 72 bytes left.
  EXPECT_EQ(EncodeObservationsBinbuf(o, buf), 2u);
  EXPECT_EQ(BinbufMessageBytes(buf), 436u);

  std::vector<std::byte> small(30, std::byte{0x5A});
  std::vector<Observation> big = {obs(1, "abcd", 1, 'g')};  // 30 bytes: fits exactly
  EXPECT_EQ(EncodeObservationsBinbuf(big, small), 1u);
  big[0].Name = "abcde";  // 31 bytes
  std::fill(small.begin(), small.end(), std::byte{0x5A});
  // Nothing fits, and the next check shows that not a byte was written.
  EXPECT_EQ(EncodeObservationsBinbuf(big, small), 0u);
  EXPECT_EQ(small, std::vector<std::byte>(30, std::byte{0x5A}));
  // An empty span returns 0 before the buffer is looked at.
  EXPECT_EQ(EncodeObservationsBinbuf({}, small), 0u);
}

TEST(EncodeObservationsBinbuf, ANameBeyondTheLengthByteNeverFits) {
  std::vector<std::byte> buf(7735);
  std::vector<Observation> o = {obs(1, std::string(255, 'n'), 1, 'g'), obs(1, std::string(256, 'n'), 1, 'g')};
  // 255 bytes is the longest name allowed; the 256-byte one ends the message after the first
  // record.
  EXPECT_EQ(EncodeObservationsBinbuf(o, buf), 1u);
  // Alone at the front, the too-long name leaves no message and 0.
  EXPECT_EQ(EncodeObservationsBinbuf(std::span(o).subspan(1), buf), 0u);
}

TEST(EncodeObservationsBinbuf, SpecialValuesKeepTheirBits) {
  std::vector<std::byte> buf(kMaxDatagramBytes);
  // The empty name takes just the 10 fixed bytes of its record.
  std::vector<Observation> o = {obs(1, "nan", std::numeric_limits<double>::quiet_NaN(), 'g'),
                                obs(1, "inf", -std::numeric_limits<double>::infinity(), 'g'),
                                obs(1, "negzero", -0.0, 'g'), obs(1, "", 7, 'x')};
  ASSERT_EQ(EncodeObservationsBinbuf(o, buf), 4u);
  std::string err;
  auto m = decode::DecodeBinbuf(bytesOf(buf), &err);
  ASSERT_TRUE(m) << err;
  for (size_t i = 0; i < o.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint64_t>(m->points[i].value), std::bit_cast<uint64_t>(o[i].Value)) << i;
    EXPECT_EQ(m->points[i].name, o[i].Name);
  }
  EXPECT_EQ(m->points[3].type, 'x');  // the type letter passes unchecked
}

}  // namespace

namespace sample_direct {

using bw::core::aggregator::BinbufTake;
using bw::core::aggregator::EncodePoint;
using bw::core::aggregator::EncodePointsBinbuf;
using bw::core::telemetry::Sample;

// Encoding a sample's points where they are gives the very bytes the
// observations gave, lines and datagrams alike, long names dropped as
// before (without ending a datagram early).
TEST(EncodePointsBinbuf, TheSameBytesAsTheObservations) {
  Sample s;
  s.Host = 42;
  s.Timestamp = Ts(1'700'000'000);
  for (int i = 0; i < 120; ++i) {
    // 37 and 120 share no factor, so the names are point_0 to point_119, each once in shuffled
    // order; the types alternate between 'd' and 'g'.
    s.Add("mysql.status.point_" + std::to_string((i * 37) % 120), i * 1.5, i % 2 ? 'd' : 'g');
    // A 300-byte name after the 61st point: text lines carry it, binbuf points skip it.
    if (i == 60) s.Add(std::string(300, 'x'), 1, 'g');
  }
  std::vector<Observation> obs = s.GetObservations();
  std::string linesFromPoints, linesFromObs;
  for (const auto& p : s.Points()) EncodePoint(linesFromPoints, s.Host, p);
  for (const auto& o : obs) EncodeObservation(linesFromObs, o);
  EXPECT_EQ(linesFromPoints, linesFromObs);

  // The observations' encoder would end every message at the long name, so it is removed on that
  // side to match what the points' encoder skips.
  std::erase_if(obs, [](const Observation& o) { return o.Name.size() > 255; });
  // Splits a run of items into datagram messages through encode, keeping only the takes that wrote
  // a message.
  auto messages = [](auto encode, size_t total) {
    std::vector<std::string> out;
    std::array<std::byte, kMaxDatagramBytes> buf{};
    for (size_t at = 0; at < total;) {
      const BinbufTake t = encode(at, std::span<std::byte>(buf));
      EXPECT_GT(t.taken, 0u);
      // A take of 0 would loop forever, so it fails the test and stops.
      if (t.taken == 0) break;
      at += t.taken;
      if (t.encoded > 0) out.emplace_back(reinterpret_cast<const char*>(buf.data()), BinbufMessageBytes(buf));
    }
    return out;
  };
  const auto points = s.Points();
  auto fromPoints = messages(
      [&](size_t at, std::span<std::byte> b) { return EncodePointsBinbuf(s.Host, s.Timestamp, points.subspan(at), b); },
      points.size());
  auto fromObs = messages(
      [&](size_t at, std::span<std::byte> b) {
        const size_t n = EncodeObservationsBinbuf(std::span<const Observation>(obs).subspan(at), b);
        // Observations are never skipped, so taken and encoded are the same.
        return BinbufTake{n, n};
      },
      obs.size());
  // Records here take at least 30 bytes, so at most 16 fit in the 492 bytes after the header, and
  // 120 points need at least eight datagrams.
  EXPECT_GT(fromObs.size(), 3u);
  EXPECT_EQ(fromPoints, fromObs);
}

}  // namespace sample_direct
