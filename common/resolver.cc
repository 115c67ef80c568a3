#include "common/resolver.h"

#include <array>
#include <utility>

#include "text/strings.h"

namespace bw::common {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string cacheKey(std::string_view name) {
  while (!name.empty() && isSpace(name.front())) name.remove_prefix(1);
  while (!name.empty() && isSpace(name.back())) name.remove_suffix(1);
  return text::ToLowerASCII(name);
}

// An IPv4 address in its 16-byte form (::ffff:a.b.c.d) as its 4 bytes.
std::optional<xnet::IP> reduceMapped(std::optional<xnet::IP> ip) {
  if (!ip || ip->Is4()) return ip;
  const auto b = ip->Bytes();
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return ip;
  }
  if (b[10] != 0xff || b[11] != 0xff) return ip;
  return xnet::IP(std::array<std::uint8_t, 4>{b[12], b[13], b[14], b[15]});
}

}  // namespace

std::optional<xnet::IP> SystemLookup(const std::string& name) {
  std::optional<xnet::IP> first;
  for (const std::string& text : xnet::SystemResolve(name)) {
    std::optional<xnet::IP> ip = xnet::GetIP(text);  // gives IPv4-mapped addresses as 4 bytes
    if (!ip) continue;
    if (ip->Is4()) return ip;
    if (!first) first = ip;
  }
  return first;
}

Resolver::Resolver() : Resolver(Options{}) {}

Resolver::Resolver(Options options) : options_(std::move(options)), resolverQueue_(options_.queue_capacity) {
  if (!options_.lookup) options_.lookup = SystemLookup;
  if (options_.clock == nullptr) options_.clock = &clock::Real();
  flushResolver();
  flusher_ = chan::Go("flushResolver", [this](const chan::Signal& stop) {
    while (options_.clock->SleepFor(options_.flush_interval, &stop)) flushResolver();
  });
  worker_ = chan::Go("asyncResolver", [this](const chan::Signal& stop) { asyncResolver(stop); });
}

Resolver::~Resolver() {
  worker_.RequestStop();
  resolverQueue_.Close();
  worker_.Join();
  flusher_.RequestStop();
  flusher_.Join();
}

void Resolver::flushResolver() {
  std::lock_guard lock(resolverLock_);
  resolverCache_.clear();
}

void Resolver::asyncResolver(const chan::Signal& stop) {
  while (!stop.Fired()) {
    std::optional<std::string> name = resolverQueue_.Receive();
    if (!name) return;
    // The lookup runs outside the lock: it may take seconds, and callers
    // must never wait for it. A flush meanwhile does not matter: the result
    // goes into whatever cache is current.
    std::optional<xnet::IP> ip = reduceMapped(options_.lookup(*name));
    {
      std::lock_guard lock(resolverLock_);
      resolverCache_[*name] = entry{false, ip};
    }
    if (options_.on_stored) options_.on_stored(*name);
  }
}

Resolved Resolver::Resolve(std::string_view name) {
  std::string key = cacheKey(name);
  if (key.empty()) return {ResolverFailed, std::nullopt};

  std::lock_guard lock(resolverLock_);
  if (auto it = resolverCache_.find(key); it != resolverCache_.end()) {
    if (it->second.pending) return {ResolverPending, std::nullopt};
    if (!it->second.ip) return {ResolverFailed, std::nullopt};
    return {ResolverOK, it->second.ip};
  }
  // Only a queued name is marked pending: a name the full queue refused is
  // offered again on the next call.
  if (resolverQueue_.TrySend(key)) resolverCache_.emplace(std::move(key), entry{true, std::nullopt});
  return {ResolverPending, std::nullopt};
}

ResolvedStr Resolver::ResolveStr(std::string_view name) {
  Resolved r = Resolve(name);
  return {r.status, r.ip ? r.ip->String() : std::string()};
}

namespace {

Resolver& processResolver() {
  // Never destroyed: the worker and the timer live until the process ends.
  static Resolver* const resolver = new Resolver();
  return *resolver;
}

}  // namespace

Resolved Resolve(std::string_view name) { return processResolver().Resolve(name); }
ResolvedStr ResolveStr(std::string_view name) { return processResolver().ResolveStr(name); }

}  // namespace bw::common
