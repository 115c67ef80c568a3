/*
 * Captures the calling thread's stack with backtrace, turns each frame into text with
 * backtrace_symbols, and demangles the C++ name in each line. Frames passes each line to
 * Demangled, which hands the text between '(' and '+' to DemangledName.
 */
#include "stacktrace/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace bw::stacktrace {
namespace {

// backtrace fills at most this many entries, so deeper frames are dropped.
constexpr int kMaxFrames = 64;

}  // namespace

std::string DemangledName(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                &std::free);
  // status is 0 only on success. Any other text, such as a C name, comes back unchanged.
  return status == 0 && d ? std::string(d.get()) : name;
}

std::string Demangled(std::string line) {
  const auto open = line.find('(');
  const auto plus = line.find('+', open == std::string::npos ? 0 : open);
  // The line is left as it is when it has no '(' or no '+', or when the name between them is
  // empty, as in "bin(+0xce69)".
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return line;
  line.replace(open + 1, plus - open - 1, DemangledName(line.substr(open + 1, plus - open - 1)));
  return line;
}

// Not inlined: frame 0 must be this function for skip to count right.
[[gnu::noinline]] std::vector<std::string> Frames(int skip) {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::vector<std::string> out;
  // Frame 0 is Frames itself, so output starts at 1 plus skip; a negative skip counts as 0.
  for (int i = 1 + (skip > 0 ? skip : 0); i < n; ++i) {
    if (symbols) {
      out.push_back(Demangled(symbols.get()[i]));
    } else {
      char addr[32];
      std::snprintf(addr, sizeof addr, "%p", frames[i]);
      out.emplace_back(addr);
    }
  }
  return out;
}

}  // namespace bw::stacktrace
