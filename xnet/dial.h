#pragma once
// TCP dialing with a dial time-out, keep-alive and, on request, a connection
// wrapper that keeps a rolling read/write deadline.
//
// Dial may be called from any thread. The wrapper it returns may be read on
// one thread while another writes; Close may come from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "chan/signal.h"
#include "errors/errors.h"
#include "netbase/conn.h"

namespace bw::xnet {

// Dialing here makes netbase's connections; a Dialer is anything that dials
// them (the proxy dialers of xnet/proxy serve as one).
using netbase::Conn;
using netbase::ConnPtr;
using netbase::Dialer;

using Duration = std::chrono::nanoseconds;

// Dials TCP with dial_timeout (0: none) and a keep-alive period of three
// quarters of it; when stop is given, its firing ends the dial early. A
// failure is logged at DEBUG and returned.
//
// With rw_timeout above 1 ns the connection comes back wrapped: every read
// and write has a deadline rw_timeout ahead, moved at most once per uptime
// second, so a connection whose reads keep completing never times out and a
// single read that waits gives up no later than rw_timeout after it began.
// A time-out closes the wrapper (the caller must dial again); the caller's
// own deadlines are ignored. The socket lingers on close for the whole
// seconds of rw_timeout, at least 1 s. The uptime second comes from
// core::uptime, which the program must have started: without it the
// deadline would be set once and never moved.
Result<ConnPtr> Dial(const chan::Signal& stop, std::string_view network, std::string_view address,
                     Duration dial_timeout, Duration rw_timeout);
Result<ConnPtr> Dial(std::string_view network, std::string_view address, Duration dial_timeout,
                     Duration rw_timeout);

// Wrapped connections made since the process started, and those now open.
std::uint32_t WrappedConnsMade();
std::uint32_t WrappedConnsOpen();

}  // namespace bw::xnet
