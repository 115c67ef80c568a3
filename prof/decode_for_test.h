/*
 * Unpacks a gzipped profile and walks its protobuf wire format by hand. Reader pulls varints and
 * length-delimited fields, Packed splits packed varints, and Decode collects sample types, samples
 * with their labels, location addresses, a mapping count and the string table. String indices are
 * resolved only after the whole message is read. Any malformed field stops decoding with ok left
 * false.
 */
#pragma once
// Reads back the profiles of prof/pprof.h in the unit tests: gunzip and the
// few fields the tests look at (test support, linked by tests only).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testing/gzip/gzip.h"

namespace bw::prof::testing {

struct DecodedSample {
  std::vector<uint64_t> locations;
  std::vector<int64_t> values;
  std::map<std::string, std::string> labels;
};

struct Decoded {
  bool ok = false;
  std::vector<std::string> sampleTypes;  // "type/unit"
  std::vector<DecodedSample> samples;
  std::map<uint64_t, uint64_t> locationAddress;  // id -> address
  int mappings = 0;
};

namespace detail {

// Consumes b from its front; once bad is set, Done reports true and the caller stops.
struct Reader {
  std::string_view b;
  bool bad = false;
  bool Done() const { return b.empty() || bad; }
  uint64_t Varint() {
    uint64_t v = 0;
    // Takes up to ten bytes of seven bits each; input ending mid-varint, or more bytes than that,
    // marks the reader bad. Bytes 0x96 0x01 give 0x16 | 1<<7 = 150.
    for (int shift = 0; shift < 64; shift += 7) {
      if (b.empty()) {
        bad = true;
        return 0;
      }
      const auto c = static_cast<unsigned char>(b[0]);
      b.remove_prefix(1);
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if ((c & 0x80) == 0) return v;
    }
    bad = true;
    return 0;
  }
  // One field: its number, its varint value or its bytes.
  int Next(uint64_t& v, std::string_view& bytes) {
    const uint64_t key = Varint();
    // Only wire types 0 and 2 are understood. Any other, such as a fixed64, marks the reader bad,
    // though the field number is still returned.
    if ((key & 7) == 0) {
      v = Varint();
    } else if ((key & 7) == 2) {
      const uint64_t n = Varint();
      // A length running past the remaining input is malformed.
      if (n > b.size()) {
        bad = true;
        return 0;
      }
      bytes = b.substr(0, n);
      b.remove_prefix(n);
    } else {
      bad = true;
    }
    return static_cast<int>(key >> 3);
  }
};

inline std::vector<uint64_t> Packed(std::string_view bytes) {
  Reader r{bytes};
  std::vector<uint64_t> out;
  while (!r.Done()) out.push_back(r.Varint());
  return out;
}

}  // namespace detail

inline Decoded Decode(std::string_view gz) {
  Decoded d;
  const Result<std::string> unpacked = ::bw::testing::gzip::Gunzip(gz);
  // A failed or empty gunzip leaves ok false.
  if (!unpacked || unpacked->empty()) return d;
  const std::string& raw = *unpacked;
  std::vector<std::string> strings;
  // Indices into the string table are kept raw because the table may be read after the fields that
  // use them.
  std::vector<std::pair<uint64_t, uint64_t>> types;
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> labels;
  detail::Reader r{raw};
  while (!r.Done()) {
    uint64_t v = 0;
    std::string_view bytes;
    const int f = r.Next(v, bytes);
    detail::Reader in{bytes};
    uint64_t iv = 0;
    std::string_view ib;
    if (f == 1) {
      std::pair<uint64_t, uint64_t> t{0, 0};
      while (!in.Done()) (in.Next(iv, ib) == 1 ? t.first : t.second) = iv;
      types.push_back(t);
    } else if (f == 2) {
      DecodedSample s;
      // Keeps labels parallel to d.samples, with one entry per sample even when it has no labels.
      labels.emplace_back();
      while (!in.Done()) {
        const int g = in.Next(iv, ib);
        if (g == 1) s.locations = detail::Packed(ib);
        if (g == 2)
          for (uint64_t x : detail::Packed(ib)) s.values.push_back(static_cast<int64_t>(x));
        if (g == 3) {
          detail::Reader l{ib};
          std::pair<uint64_t, uint64_t> kv{0, 0};
          while (!l.Done()) {
            uint64_t lv = 0;
            std::string_view lb;
            const int h = l.Next(lv, lb);
            if (h == 1) kv.first = lv;
            // Only the string value is read; other label fields are skipped.
            if (h == 2) kv.second = lv;
          }
          labels.back().push_back(kv);
        }
      }
      d.samples.push_back(std::move(s));
    } else if (f == 3) {
      ++d.mappings;
    } else if (f == 4) {
      uint64_t id = 0, address = 0;
      while (!in.Done()) {
        const int g = in.Next(iv, ib);
        if (g == 1) id = iv;
        if (g == 3) address = iv;
      }
      d.locationAddress[id] = address;
    } else if (f == 6) {
      strings.emplace_back(bytes);
    }
    // A malformed nested message ends decoding with ok still false.
    if (in.bad) return d;
  }
  if (r.bad) return d;
  // Out-of-range indices show as "?" rather than failing.
  auto at = [&](uint64_t i) { return i < strings.size() ? strings[i] : std::string("?"); };
  for (auto [t, u] : types) d.sampleTypes.push_back(at(t) + "/" + at(u));
  for (std::size_t i = 0; i < d.samples.size(); ++i)
    for (auto [k, v] : labels[i]) d.samples[i].labels[at(k)] = at(v);
  // The string table must start with the empty string, and that alone decides ok.
  d.ok = !strings.empty() && strings[0].empty();
  return d;
}

}  // namespace bw::prof::testing
