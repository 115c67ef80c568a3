#pragma once
// Network-namespace operations that go with server bindings. The agent does
// not enter network namespaces: only the host's own namespace (named by the
// empty text) is usable. Any thread may call these.

#include <functional>
#include <string_view>

#include "errors/errors.h"

namespace bw::sys::ps {

// Enters the named network namespace for the process. Succeeds for the empty
// name (the current namespace) and fails for any other.
Status SetupNetNamespace(std::string_view ns);

// Switches to the host's default network namespace and returns the operation
// that switches back; callers run it when done (e.g. after opening a
// connection pool). Both are no-ops while the agent stays in its own
// namespace.
[[nodiscard]] std::function<void()> SetDefaultNetNamespace();

}  // namespace bw::sys::ps
