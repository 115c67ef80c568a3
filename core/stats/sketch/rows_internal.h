#pragma once
// Seven rows of cells in one block, shared by the three sketches.
//
// A sketch holds hundreds of thousands of cells of which a running agent
// writes a few hundred (one per row for each key it sees), so a large block
// is its own anonymous mapping: its pages are zero until written and take
// memory only then, and Clear hands them back instead of writing zeros into
// every one.

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/stats/sketch/lastseen.h"

namespace bw::core::stats::sketch::internal {

template <typename Cell>
class Rows {
 public:
  Rows() = default;
  explicit Rows(const std::array<uint32_t, lastseen::kRows>& lengths) : len_(lengths) {
    size_t total = 0;
    for (int i = 0; i < lastseen::kRows; ++i) {
      off_[i] = total;
      total += lengths[i];
    }
    total_ = total;
    const size_t bytes = total * sizeof(Cell);
    if (bytes >= kMapFrom) {
      void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) {
        mapped_ = bytes;
        cells_ = std::shared_ptr<Cell[]>(static_cast<Cell*>(p), [bytes](Cell* c) { ::munmap(c, bytes); });
        return;
      }
    }
    cells_ = std::shared_ptr<Cell[]>(new Cell[total]());
  }

  uint32_t Length(int row) const { return len_[row]; }
  Cell& At(int row, uint64_t key) { return cells_[off_[row] + key % len_[row]]; }
  const Cell& At(int row, uint64_t key) const { return cells_[off_[row] + key % len_[row]]; }
  const Cell* Row(int row) const { return cells_.get() + off_[row]; }
  void Clear() {
    // A private anonymous mapping reads as zeros again once given back.
    if (mapped_ != 0 && ::madvise(cells_.get(), mapped_, MADV_DONTNEED) == 0) return;
    for (size_t i = 0; i < total_; ++i) cells_[i] = 0;
  }
  size_t Bytes() const { return total_ * sizeof(Cell); }

  // "Modulus %d: [c0 c1 ...]\n" per row.
  std::string String() const {
    std::string out;
    for (int r = 0; r < lastseen::kRows; ++r) {
      out += "Modulus " + std::to_string(len_[r]) + ": [";
      const Cell* row = Row(r);
      for (uint32_t i = 0; i < len_[r]; ++i) {
        if (i) out += ' ';
        out += std::to_string(row[i]);
      }
      out += "]\n";
    }
    return out;
  }

 private:
  static constexpr size_t kMapFrom = 64 << 10;

  std::array<uint32_t, lastseen::kRows> len_{};
  std::array<size_t, lastseen::kRows> off_{};
  size_t total_ = 0;
  size_t mapped_ = 0;  // bytes of cells_'s own mapping; 0: cells_ is on the heap
  std::shared_ptr<Cell[]> cells_;
};

}  // namespace bw::core::stats::sketch::internal
