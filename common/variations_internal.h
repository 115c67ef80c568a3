#pragma once
// The steps of the variation functions, for their tests.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/variations.h"

namespace bw::common::internal {

// Names that mean this machine or any address.
inline constexpr std::array<std::string_view, 10> localHostNames = {
    "localhost", "127.0.0.1", "0.0.0.0", "%", "'%'", "[::]", "::1", "[::1]", "::", "0"};
// The loopback names proper.
inline constexpr std::array<std::string_view, 3> loopbackHostNames = {"localhost", "127.0.0.1", "::1"};
// The order loopback alternatives are tried in.
inline constexpr std::array<std::string_view, 3> loopbackOrder = {"127.0.0.1", "::1", "localhost"};

bool isLocalHostName(std::string_view h);
bool isLoopbackHostName(std::string_view h);

struct hostport {
  std::string host;
  std::string port;
};

std::vector<std::string> hostVariations(std::string_view host);
std::vector<hostport> parseBindings(std::string_view binding);
std::vector<Creds> credentialVariations(const Creds& c, const std::vector<std::string>& users,
                                        const std::vector<std::string>& passwords);
uint32_t endpointScoreAPI(const Creds& delivered, const Creds& candidate);
struct bindingMatch {
  bool host = false;
  bool port = false;
  bool exact = false;
};
bindingMatch hostPortMatchesBinding(std::string_view binding, std::string_view host, std::string_view port);
uint32_t endpointScoreBinding(std::string_view binding, const Creds& candidate);

struct endpoint {
  Creds creds;
  uint32_t score = 0;
};
// The scored list before it is reduced to the maps.
std::vector<endpoint> prioritized(const Creds& c, std::string_view binding, const std::vector<std::string>& extra_users,
                                  const std::vector<std::string>& extra_passwords);

}  // namespace bw::common::internal
