#pragma once
// Names of the functions at code addresses of this process, for profiles:
// the executable's own symbol table (all its functions, when not stripped)
// and the shared libraries' exported symbols. One thread uses a Symbols.

#include <cstdint>
#include <string>
#include <vector>

namespace bw::prof {

class Symbols {
 public:
  // Reads the executable's symbol table.
  Symbols();
  // The demangled name of the function holding pc; "" when unknown.
  std::string NameOf(uintptr_t pc) const;

 private:
  struct Function {
    uintptr_t start = 0;
    uintptr_t end = 0;
    std::string name;  // as in the symbol table
  };
  std::vector<Function> functions_;  // of the executable, by start
};

}  // namespace bw::prof
