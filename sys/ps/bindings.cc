/*
 * Parses and prints server binding lists, optionally wrapped as ns@(...). Each comma-separated
 * item becomes canonical bind texts through the xnet helpers, either read as an address or, when
 * resolving, looked up by name.
 */
#include "sys/ps/bindings.h"

#include <algorithm>

namespace bw::sys::ps {

std::string Bindings::GetBinds() const {
  std::string out;
  for (std::size_t i = 0; i < bind.size(); ++i) {
    if (i > 0) out += ',';
    out += bind[i];
  }
  return out;
}

std::string Bindings::String() const {
  if (ns.empty()) return GetBinds();
  return ns + "@(" + GetBinds() + ")";
}

std::optional<Bindings> ParseBindings(std::string_view s, bool resolve) {
  return ParseBindings(s, resolve, xnet::SystemResolve);
}

std::optional<Bindings> ParseBindings(std::string_view s, bool resolve,
                                      const xnet::Resolver& resolver) {
  Bindings out;
  std::string_view list = s;
  if (s.find('@') != std::string_view::npos) {
    // Exactly one "@(" with a namespace before it and a list closed by ')'.
    std::size_t at = s.find("@(");
    if (at == std::string_view::npos || s.find("@(", at + 2) != std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view ns = s.substr(0, at);
    std::string_view rest = s.substr(at + 2);
    // rest must hold at least one character before the closing ')', which rejects ns@().
    if (ns.empty() || rest.size() < 2 || rest.back() != ')') return std::nullopt;
    out.ns = std::string(ns);
    list = rest.substr(0, rest.size() - 1);
  }

  for (;;) {
    // An empty item, from a leading or trailing comma, is passed on like any other and fails the
    // parse when it gives no address.
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (resolve) {
      auto binds = xnet::GetOrResolveBindStr(item, resolver);
      if (binds.empty()) return std::nullopt;
      out.bind.insert(out.bind.end(), binds.begin(), binds.end());
    } else {
      std::string bind = xnet::GetBindStr(item);
      if (bind.empty()) return std::nullopt;
      out.bind.push_back(std::move(bind));
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }

  if (resolve) std::sort(out.bind.begin(), out.bind.end());
  if (out.bind.empty()) return std::nullopt;
  return out;
}

}  // namespace bw::sys::ps
