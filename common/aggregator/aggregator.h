#pragma once
// The agent's aggregator sender: picks the first usable address of a list
// and runs the binary or the text sender on it.
//
//   common::aggregator::SendToAggregator({"/var/run/.../ipc.tyx", "127.0.0.1:8034"},
//                                        true, "bw-mysql-metrics", samples, &exits,
//                                        {.clock = &ctx.Clock(), .stop = &ctx.Stop()});
//
// Each address is tried in order: a client is made and a zero-byte message
// written as a probe. An address refused as a local socket (not offered on
// this platform) is skipped at once; any other failure is retried every
// 300 ms while less than 4 s have passed since the first attempt of the
// whole list (so an address reached after that gets one attempt). With no
// usable address left the process ends: FATAL "No valid aggregator URIs",
// status 1.
//
// Runs on the sender task; the check-in "aggregator.SendToAggregator" is
// started on entry and exited when it returns.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "chan/signal.h"
#include "clock/clock.h"
#include "core/aggregator/sender.h"

namespace bw::common::aggregator {

inline constexpr std::string_view kCheckinName = "aggregator.SendToAggregator";
// The addresses tried when none are configured: the local socket of the
// aggregator agent (refused on this platform), then its UDP port on loopback.
inline constexpr std::string_view kDefaultAddresses[] = {"/var/run/brindlewick/bw-aggregator/ipc.tyx",
                                                         "127.0.0.1:8034"};
// How long the list as a whole may take, and the pause between two attempts
// on one address.
inline constexpr std::chrono::seconds kChooseBudget{4};
inline constexpr std::chrono::milliseconds kRetryInterval{300};

struct Config {
  // Times the attempts and the senders' pacing. Null: clock::Real().
  const clock::Clock* clock = nullptr;
  // Ends the choice or the sender early (the sender as if its queue closed).
  const chan::Signal* stop = nullptr;
};

// Chooses the address and runs the sender on it until the sample queue is
// closed (or stop fires). The sender puts 1 on exits when it ends; when the
// stop ends the choice before a sender ran, 1 is put there too, so the
// shutdown that waits for it is never held up. Never returns when no
// address is usable (see above).
void SendToAggregator(const std::vector<std::string>& addresses, bool binary, std::string_view agent,
                      core::aggregator::SampleQueue& samples, core::aggregator::ExitQueue* exits,
                      const Config& cfg = {});

}  // namespace bw::common::aggregator
