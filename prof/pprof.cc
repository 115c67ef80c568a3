/*
 * Builds gzip-compressed profiles in the profile.proto layout by hand. Add only turns addresses
 * into location ids and stores samples; Encode then writes sample types, samples, mappings read
 * from /proc/self/maps, locations named through Symbols, functions, timing and period, and last
 * the string table, which every earlier step fills through str. Nested messages are encoded into
 * their own writer and embedded as length-delimited fields.
 */
#include "prof/pprof.h"

#include "prof/symbols.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bw::prof {
namespace {

// The wire format of protocol buffers, as far as a profile needs it.
class pbWriter {
 public:
  // Seven bits per byte, low bits first, with the high bit set on every byte but the last: 300
  // becomes 0xAC 0x02.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void Uint(int field, uint64_t v) {
    // A zero is left out, as protobuf readers take an absent scalar as zero; this is also why a
    // named location reads back with address 0.
    if (v == 0) return;
    Varint(static_cast<uint64_t>(field) << 3);
    Varint(v);
  }
  // A negative value goes out as its two's complement, so -5 takes ten bytes and reads back
  // unchanged as an int64.
  void Int(int field, int64_t v) { Uint(field, static_cast<uint64_t>(v)); }
  void Bytes(int field, std::string_view b) {
    Varint((static_cast<uint64_t>(field) << 3) | 2);
    Varint(b.size());
    out_.append(b);
  }
  template <class T>
  void Packed(int field, const std::vector<T>& vs) {
    if (vs.empty()) return;
    // The elements go into a separate buffer first because their byte count must be written before
    // them.
    pbWriter inner;
    for (T v : vs) inner.Varint(static_cast<uint64_t>(v));
    Bytes(field, inner.out_);
  }
  std::string& Out() { return out_; }

 private:
  std::string out_;
};

struct mapping {
  uint64_t start = 0, limit = 0, offset = 0;
  std::string file;
};

// The executable mappings of files (the agent, its libraries).
std::vector<mapping> fileMappings() {
  std::vector<mapping> out;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long start = 0, end = 0, offset = 0;
    char perms[8] = {};
    int pathAt = 0;
    // %n stores the offset just past the device and inode columns, where the path begins; it is
    // not counted in sscanf's result, so four conversions mean the line parsed.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &end, perms, &offset, &pathAt) < 4) continue;
    if (perms[2] != 'x' || pathAt <= 0 || static_cast<std::size_t>(pathAt) >= line.size()) continue;
    std::string file = line.substr(static_cast<std::size_t>(pathAt));
    // Entries such as [heap] or [vdso] have no absolute path and so no file a reader could match.
    if (file.empty() || file[0] != '/') continue;
    out.push_back({start, end, offset, std::move(file)});
  }
  return out;
}

std::string gzip(const std::string& raw) {
  z_stream z{};
  // Window bits of 15 plus 16 select a gzip header and trailer instead of zlib's; an empty result
  // stands for failure here and at the end.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, raw.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace

ProfileBuilder::ProfileBuilder(std::vector<ValueType> sampleTypes, ValueType periodType, int64_t period)
    : sampleTypes_(std::move(sampleTypes)), periodType_(std::move(periodType)), period_(period) {}

int64_t ProfileBuilder::str(std::string_view s) {
  if (auto it = stringIndex_.find(s); it != stringIndex_.end()) return it->second;
  const auto i = static_cast<int64_t>(strings_.size());
  strings_.emplace_back(s);
  stringIndex_.emplace(std::string(s), i);
  return i;
}

uint64_t ProfileBuilder::location(uintptr_t pc) {
  // emplace keeps an existing entry, so a repeated address returns its first id. Ids count both
  // address and named locations and start at 1: an address, then a name, then another address get
  // 1, 2 and 3.
  auto [it, added] = locations_.emplace(pc, locations_.size() + named_.size() + 1);
  return it->second;
}

uint64_t ProfileBuilder::namedLocation(std::string_view name) {
  if (auto it = named_.find(name); it != named_.end()) return it->second;
  const uint64_t id = locations_.size() + named_.size() + 1;
  named_.emplace(std::string(name), id);
  return id;
}

void ProfileBuilder::Add(std::span<const uintptr_t> stack, std::vector<int64_t> values, std::vector<Label> labels,
                         std::string_view noStack) {
  Sample s;
  for (uintptr_t pc : stack) s.locations.push_back(location(pc));
  if (s.locations.empty()) s.locations.push_back(namedLocation(noStack));
  s.values = std::move(values);
  s.labels = std::move(labels);
  samples_.push_back(std::move(s));
}

std::string ProfileBuilder::Encode(int64_t timeNanos, int64_t durationNanos) {
  pbWriter w;
  auto valueType = [&](int field, const ValueType& t) {
    pbWriter v;
    v.Int(1, str(t.type));
    v.Int(2, str(t.unit));
    w.Bytes(field, v.Out());
  };
  for (const ValueType& t : sampleTypes_) valueType(1, t);
  for (const Sample& s : samples_) {
    pbWriter v;
    v.Packed(1, s.locations);
    v.Packed(2, s.values);
    for (const Label& l : s.labels) {
      pbWriter lw;
      lw.Int(1, str(l.key));
      lw.Int(2, str(l.value));
      v.Bytes(3, lw.Out());
    }
    w.Bytes(2, v.Out());
  }
  const std::vector<mapping> maps = fileMappings();
  for (std::size_t i = 0; i < maps.size(); ++i) {
    pbWriter m;
    m.Uint(1, i + 1);
    m.Uint(2, maps[i].start);
    m.Uint(3, maps[i].limit);
    m.Uint(4, maps[i].offset);
    m.Int(5, str(maps[i].file));
    m.Uint(7, 1);  // has_functions: the names are in the profile
    w.Bytes(3, m.Out());
  }
  const Symbols symbols;
  std::map<std::string, uint64_t> functions;  // name -> function id
  for (const auto& [pc, id] : locations_) {
    pbWriter l;
    l.Uint(1, id);
    // Linear search; an address outside every file mapping is written without a mapping id.
    for (std::size_t i = 0; i < maps.size(); ++i) {
      if (pc >= maps[i].start && pc < maps[i].limit) {
        l.Uint(2, i + 1);
        break;
      }
    }
    // A return address points after its call; one byte back is inside it,
    // which is the line a reader wants named.
    l.Uint(3, pc - 1);
    const std::string name = symbols.NameOf(pc - 1);
    if (!name.empty()) {
      // Function ids follow first appearance, so locations in the same function share one entry.
      auto [f, added] = functions.emplace(name, functions.size() + 1);
      pbWriter line;
      line.Uint(1, f->second);
      l.Bytes(4, line.Out());
    }
    w.Bytes(4, l.Out());
  }
  // Named locations carry only an id and a line naming their function, with no address or mapping.
  for (const auto& [name, id] : named_) {
    auto [f, added] = functions.emplace(name, functions.size() + 1);
    pbWriter line;
    line.Uint(1, f->second);
    pbWriter l;
    l.Uint(1, id);
    l.Bytes(4, line.Out());
    w.Bytes(4, l.Out());
  }
  for (const auto& [name, id] : functions) {
    pbWriter f;
    f.Uint(1, id);
    f.Int(2, str(name));
    f.Int(3, str(name));
    w.Bytes(5, f.Out());
  }
  w.Int(9, timeNanos);
  w.Int(10, durationNanos);
  valueType(11, periodType_);
  w.Int(12, period_);
  // Last: every text above has been given its index by now.
  for (const std::string& s : strings_) w.Bytes(6, s);
  return gzip(w.Out());
}

}  // namespace bw::prof
