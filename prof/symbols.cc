/*
 * Maps code addresses of this process to function names. The constructor maps /proc/self/exe
 * read-only and walks its section headers for symbol tables. It records each function symbol with
 * a nonzero value as a [start, end) range shifted by the executable's load bias, then sorts the
 * ranges by start. NameOf binary-searches those ranges and otherwise asks dladdr, which also
 * covers shared libraries. Both paths demangle through stacktrace::DemangledName.
 */
#include "prof/symbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "stacktrace/stacktrace.h"

namespace bw::prof {
namespace {

// Where the executable was loaded (its first program's bias).
uintptr_t executableBias() {
  uintptr_t bias = 0;
  // A nonzero return from the callback ends the walk, so only the first object's dlpi_addr is
  // kept; bias stays 0 if none is reported.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<uintptr_t*>(out) = info->dlpi_addr;
        return 1;  // the first entry is the executable
      },
      &bias);
  return bias;
}

// A read-only mapping of a whole file.
struct mappedFile {
  // On a failed open, fstat or mmap, or an empty file, data stays null and size 0; callers test
  // data. The descriptor is closed either way, and a mapping outlives it.
  explicit mappedFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data = static_cast<const char*>(p);
        size = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~mappedFile() {
    if (data != nullptr) ::munmap(const_cast<char*>(data), size);
  }
  mappedFile(const mappedFile&) = delete;
  mappedFile& operator=(const mappedFile&) = delete;
  const char* data = nullptr;
  size_t size = 0;
};

}  // namespace

Symbols::Symbols() {
  // The mapping is released when f leaves scope, so every name kept is copied into a std::string.
  const mappedFile f("/proc/self/exe");
  if (f.data == nullptr || f.size < sizeof(Elf64_Ehdr)) return;
  Elf64_Ehdr eh;
  std::memcpy(&eh, f.data, sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return;
  // These checks keep each section(i) read inside the mapping.
  if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr) > f.size)
    return;
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, f.data + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
    return sh;
  };
  const uintptr_t bias = executableBias();
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    // sh_link gives the index of the symbol table's string section.
    if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf64_Sym) || sh.sh_link >= eh.e_shnum) continue;
    const Elf64_Shdr strs = section(sh.sh_link);
    if (sh.sh_offset + sh.sh_size > f.size || strs.sh_offset + strs.sh_size > f.size) continue;
    for (size_t at = 0; at + sizeof(Elf64_Sym) <= sh.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, f.data + sh.sh_offset + at, sizeof sym);
      // Non-function symbols, undefined ones (value 0) and names whose offset lies past the string
      // table are skipped.
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= strs.sh_size) continue;
      const char* name = f.data + strs.sh_offset + sym.st_name;
      // strnlen stops at the string table's end when a name has no terminator there.
      const size_t len = strnlen(name, strs.sh_size - sym.st_name);
      const uintptr_t start = bias + sym.st_value;
      // A size-0 symbol gets a range of one byte, so pc equal to its start still matches: value
      // 0x1000 with bias 0x400000 gives [0x401000, 0x401001).
      functions_.push_back({start, start + std::max<uintptr_t>(sym.st_size, 1), std::string(name, len)});
    }
  }
  std::sort(functions_.begin(), functions_.end(), [](const Function& a, const Function& b) { return a.start < b.start; });
}

std::string Symbols::NameOf(uintptr_t pc) const {
  auto it = std::upper_bound(functions_.begin(), functions_.end(), pc,
                             [](uintptr_t v, const Function& f) { return v < f.start; });
  // upper_bound finds the first start above pc, so prev is the last start at or below it. With
  // ranges [0x10,0x20) and [0x30,0x40), pc 0x25 picks the first range and fails its end check,
  // falling through to dladdr.
  if (it != functions_.begin() && pc < std::prev(it)->end) return stacktrace::DemangledName(std::prev(it)->name);
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
    return stacktrace::DemangledName(info.dli_sname);
  }
  return "";
}

}  // namespace bw::prof
