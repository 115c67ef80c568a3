#include <algorithm>

#include "core/sqltext/raw_tokens.h"

namespace bw::core::sqltext {

size_t ReadAlikeUpTo(std::string_view text) {
  const auto readings = SentTextReadings(text);
  if (!readings) return 0;
  size_t alike = text.size();
  for (const RawReading& reading : *readings) {
    if (reading == RawReading{}) continue;
    RawTokenReader defaults(text, RawReading{}, true);
    RawTokenReader other(text, reading, true);
    RawToken a, b;
    for (;;) {
      const bool moreA = defaults.Next(a);
      const bool moreB = other.Next(b);
      if (!moreA && !moreB) break;
      // Where one reading ends before the other, or a two-byte set's
      // reading may no longer be the server's, the other's token is where
      // they part.
      if (!moreA || !moreB || other.Unsure() || a.kind != b.kind || a.begin != b.begin || a.end != b.end ||
          a.open != b.open || defaults.InExecutableComment() != other.InExecutableComment()) {
        alike = std::min(alike, std::min(moreA ? a.begin : text.size(), moreB ? b.begin : text.size()));
        break;
      }
      if (a.begin >= alike) break;
    }
  }
  return alike;
}

}  // namespace bw::core::sqltext
