#pragma once
// Internals of net_setup.cc.

namespace bw::xnet {

// Makes the process-wide transport trust exactly the built-in roots. The
// roots are checked once per process; a bundle without one readable
// certificate is a bug and throws std::logic_error("invalid PEM").
void loadCaRootCerts();

}  // namespace bw::xnet
