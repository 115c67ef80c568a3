#pragma once
// The server bindings named by the `binding` option: a list of bind addresses,
// optionally inside a network namespace ("ns@(10.0.0.5:3306,10.0.0.6:3306)").
//
// Pure functions (apart from the name look-ups when asked to resolve); any
// thread may call them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xnet/addr.h"

namespace bw::sys::ps {

struct Bindings {
  std::vector<std::string> bind;  // canonical bind texts (xnet::GetBindStr)
  std::string ns;                 // network namespace, empty when none is named

  // The bind texts joined with ",".
  std::string GetBinds() const;
  // GetBinds() without a namespace, else "ns@(" GetBinds() ")".
  std::string String() const;

  friend bool operator==(const Bindings&, const Bindings&) = default;
};

// Reads "addr:port[,addr:port...]" or "ns@(addr:port[,...])". Items are not
// trimmed. Without resolve every item must be an address and port
// (xnet::GetBindStr) and the list keeps its order; with resolve an item may
// name a host, whose addresses are all added, and the list is sorted
// bytewise. Empty when the text has any other shape, an item gives no
// address, or the list ends up empty.
std::optional<Bindings> ParseBindings(std::string_view s, bool resolve);
std::optional<Bindings> ParseBindings(std::string_view s, bool resolve,
                                      const xnet::Resolver& resolver);

}  // namespace bw::sys::ps
