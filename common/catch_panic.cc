#include "common/catch_panic.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <source_location>
#include <string>

#include "common/fatal.h"
#include "log/format.h"

namespace bw::common {
namespace {

constexpr int kMaxFrames = 64;

std::atomic<pid_t> mainThread{0};
std::atomic<std::terminate_handler> previousHandler{nullptr};

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// "binary(mangled+0x1f) [0x...]" with the symbol demangled.
std::string frameText(const char* raw) {
  std::string s = raw;
  const auto open = s.find('(');
  const auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  const std::string mangled = s.substr(open + 1, plus - open - 1);
  return s.substr(0, open + 1) + demangle(mangled.c_str()) + s.substr(plus);
}

std::string stackTrace() {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  std::string out = "stack of thread " + std::to_string(::gettid()) + ":";
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  // Frame 0 is this function and frame 1 CatchPanic.
  for (int i = 2; i < n; ++i) {
    out += "\n#" + std::to_string(i - 2) + " ";
    out += symbols ? frameText(symbols.get()[i]) : log::Sprintf("%#x", static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(frames[i])));
  }
  return out;
}

std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return "unhandled failure of type " + (t != nullptr ? demangle(t->name()) : std::string("unknown"));
  }
}

[[noreturn]] void onTerminate() {
  if (std::current_exception() && ::gettid() == mainThread.load()) CatchPanic();
  if (std::terminate_handler previous = previousHandler.load()) previous();
  std::abort();
}

}  // namespace

void CatchPanic() {
  const std::exception_ptr failure = std::current_exception();
  if (!failure) return;
  internal::startExitWatchdog(kPanicExitStatus);
  std::string message;
  try {
    message = log::Sprintln("PANIC:", failureText(failure), stackTrace());
  } catch (...) {
    message = "PANIC:\n";
  }
  internal::logFatalAndExit(kPanicExitStatus, message, std::source_location::current());
}

void InstallCatchPanic() {
  mainThread.store(::gettid());
  std::terminate_handler previous = std::set_terminate(onTerminate);
  if (previous != onTerminate) previousHandler.store(previous);
}

}  // namespace bw::common
