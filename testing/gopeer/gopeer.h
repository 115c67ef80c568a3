#pragma once
// The stand-in sibling agent (peer.go), built with Debian's Go toolchain and
// its own record-stream package, so that tests check the agent's encoder and
// decoder against an implementation that shares nothing with them. Test
// support; linked by tests only.

#include <string>

namespace bw::testing::gopeer {

struct Peer {
  std::string path;        // the built program; empty when it could not be built
  std::string skipReason;  // why not (no Go toolchain, build failure)
};

// Builds the peer (once; later calls reuse the program while it is newer
// than its source). Safe when several test processes build at once.
Peer Build();


}  // namespace bw::testing::gopeer
