#pragma once
// The current thread's call stack as text, for failure reports.

#include <string>
#include <vector>

namespace bw::stacktrace {

// The frames of the calling thread, innermost first, at most 64: the caller
// of Frames first, after dropping skip more. Each is the symbol table's text
// ("binary(name+0x1f) [0x...]") with the name demangled, or the bare
// address when no symbol text can be had.
std::vector<std::string> Frames(int skip = 0);

// A C++ symbol or type name (as typeid().name() gives it) demangled; any
// other text as it is.
std::string DemangledName(const std::string& name);

// A symbol-table line with the name between '(' and '+' demangled when it is
// a C++ name; any other text as it is.
std::string Demangled(std::string line);

}  // namespace bw::stacktrace
