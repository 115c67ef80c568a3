#pragma once
// The flag set of one digest call: dialect, stripping and behaviour bits.
// A plain value type; safe to copy and share between threads.

#include <cstdint>
#include <string>

namespace bw::core::digest {

struct SqlDigestFlags {
  std::uint32_t bits = 0;

  constexpr SqlDigestFlags() = default;
  constexpr explicit SqlDigestFlags(std::uint32_t b) : bits(b) {}

  // True when every bit of f is set.
  constexpr bool Has(SqlDigestFlags f) const { return (bits & f.bits) == f.bits; }

  // The names of the set bits that have a printed name, in their fixed order,
  // joined by " | "; empty when none of them is set.
  std::string String() const;

  friend constexpr SqlDigestFlags operator|(SqlDigestFlags a, SqlDigestFlags b) {
    return SqlDigestFlags(a.bits | b.bits);
  }
  friend constexpr SqlDigestFlags operator&(SqlDigestFlags a, SqlDigestFlags b) {
    return SqlDigestFlags(a.bits & b.bits);
  }
  friend constexpr SqlDigestFlags operator~(SqlDigestFlags a) { return SqlDigestFlags(~a.bits); }
  friend constexpr bool operator==(SqlDigestFlags a, SqlDigestFlags b) { return a.bits == b.bits; }
};

// Bit 0x1 has no meaning.
inline constexpr SqlDigestFlags kMysql{0x2};
inline constexpr SqlDigestFlags kPgsql{0x4};
inline constexpr SqlDigestFlags kCstar{0x8};
inline constexpr SqlDigestFlags kAnsiQuotes{0x10};
inline constexpr SqlDigestFlags kStripSelectColumns{0x20};
inline constexpr SqlDigestFlags kStripSelectColumnsOnTruncate{0x40};
inline constexpr SqlDigestFlags kStripUpdateColumns{0x80};
inline constexpr SqlDigestFlags kStripUpdateColumnsOnTruncate{0x100};
inline constexpr SqlDigestFlags kStripInsertColumns{0x200};
inline constexpr SqlDigestFlags kCutTagNames{0x400};
inline constexpr SqlDigestFlags kCutTagValues{0x800};
inline constexpr SqlDigestFlags kCollectComments{0x1000};
inline constexpr SqlDigestFlags kNoLengthLimit{0x2000};
inline constexpr SqlDigestFlags kTruncateMultiStmt{0x4000};
inline constexpr SqlDigestFlags kStripSelectTablesAlways{0x8000};
inline constexpr SqlDigestFlags kStripSelectTablesOnTruncate{0x10000};
inline constexpr SqlDigestFlags kStripConditionsAlways{0x20000};
inline constexpr SqlDigestFlags kStripConditionsOnTruncate{0x40000};

}  // namespace bw::core::digest
