/*
 * Reduces named sizes to the n best plus a summed kOtherName entry. An optional rename first
 * merges names, and only values above 0 are ever kept or summed. GetTopFloat ranks with ranksAbove
 * and partially orders just the kept prefix. GetArrayTopFloat runs GetTopFloat once per column of
 * the vectors and keeps the union of each column's winners, each with its whole vector.
 */
#include "metricagent/topn.h"

#include <algorithm>
#include <utility>

namespace bw::metricagent {

bool SizesFloat::isZero() const {
  // Zeros, negatives and NaN all fail x > 0, so a vector holding only those counts as zero.
  return std::none_of(v_.begin(), v_.end(), [](double x) { return x > 0; });
}

void SizesFloat::add(const SizesFloat& other) {
  // Indexes other by this vector's length, so other must be at least as long; elements at or below
  // 0 add nothing.
  for (size_t i = 0; i < v_.size(); ++i) {
    if (other.v_[i] > 0) v_[i] += other.v_[i];
  }
}

namespace {

// One ranked entry.
struct sizeData {
  std::string_view name;
  double size;
};

// nth_element is not stable, so the name tie-break is needed for a kept set that does not depend
// on the input order.
bool ranksAbove(const sizeData& a, const sizeData& b) {
  if (a.size != b.size) return a.size > b.size;
  return a.name < b.name;  // byte-wise: char_traits<char> compares as unsigned
}

}  // namespace

NamedSizes GetTopFloat(const NamedSizes& in, const RenameFunc& rename, int n) {
  NamedSizes renamed;
  const NamedSizes* m = &in;
  if (rename) {
    for (const auto& [name, size] : in) {
      // Filtering before the rename keeps a negative value from cancelling a positive one under
      // the merged name.
      if (size > 0) renamed[rename(name)] += size;
    }
    m = &renamed;
  }
  NamedSizes out;
  if (m->empty()) return out;

  double rest = 0;
  std::vector<sizeData> ranked;
  ranked.reserve(m->size());
  for (const auto& [name, size] : *m) {
    // Written as !(size > 0) so NaN is skipped along with zeros and negatives.
    if (!(size > 0)) continue;
    if (name.empty()) {
      rest += size;
    } else {
      ranked.push_back({name, size});
    }
  }
  // n below 0 counts as 0, and n above the count keeps every ranked entry.
  const size_t keep = std::min(ranked.size(), static_cast<size_t>(std::max(n, 0)));
  // Only the kept prefix needs its order; the rest is summed.
  std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), ranksAbove);
  for (size_t i = 0; i < ranked.size(); ++i) {
    if (i < keep) {
      // += because a kept input named "other" and the rest sum meet under one key at the end:
      // other 10 kept plus b 1 in the rest gives other 11.
      out[std::string(ranked[i].name)] += ranked[i].size;
    } else {
      rest += ranked[i].size;
    }
  }
  if (rest > 0) out[kOtherName] += rest;
  return out;
}

NamedSizeVectors GetArrayTopFloat(const NamedSizeVectors& in, const RenameFunc& rename, int n) {
  NamedSizeVectors out;
  // The width comes from the first vector; a width of 0 gives an empty result.
  if (in.empty() || in.begin()->second.size() < 1) return out;
  const size_t width = in.begin()->second.size();

  NamedSizeVectors renamed;
  const NamedSizeVectors* m = &in;
  if (rename) {
    for (const auto& [name, sizes] : in) {
      if (sizes.isZero()) continue;
      // The first vector under a merged name is copied as it is; later ones add only their
      // elements above 0.
      auto [it, added] = renamed.try_emplace(rename(name), sizes);
      if (!added) it->second.add(sizes);
    }
    m = &renamed;
  }
  if (m->empty()) return out;

  SizesFloat rest(width);
  // With n at or below 0 nothing is kept and every vector goes into rest.
  if (n > 0) {
    NamedSizes kind;
    for (size_t k = 0; k < width; ++k) {
      kind.clear();
      // m iterates in key order, so each insert belongs at the end of kind and the hint makes it
      // cheap.
      for (const auto& [name, sizes] : *m) kind.emplace_hint(kind.end(), name, sizes[k]);
      for (const auto& [name, size] : GetTopFloat(kind, nullptr, n)) {
        // Skipping kOtherName keeps an input "other" from being kept as such. With n 2, other
        // {100,100} and a {1,1} both rank, but only a is kept and other's vector goes into rest.
        if (name != kOtherName) out.try_emplace(name, m->at(name));
      }
    }
  }
  for (const auto& [name, sizes] : *m) {
    if (!out.contains(name)) rest.add(sizes);
  }
  if (!rest.isZero()) out[kOtherName] = std::move(rest);
  return out;
}

}  // namespace bw::metricagent
