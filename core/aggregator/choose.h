#pragma once
// Choosing the aggregator address: the first usable one of a list, on
// which the binary or the text sender then runs.
//
//   aggregator::SendToFirstUsable({"/var/run/.../ipc.tyx", "127.0.0.1:8034"}, true,
//                                 "bw-mysql-metrics", samples, &exits,
//                                 {.clock = &ctx.Clock(), .stop = &ctx.Stop()});
//
// Each address is tried in order: a client is made and a zero-byte message
// written as a probe. An address refused as a local socket (not offered on
// this platform) is skipped at once; any other failure is retried every
// 300 ms while less than 4 s have passed since the first attempt of the
// whole list (so an address reached after that gets one attempt). With no
// usable address left the process ends: FATAL "No valid aggregator URIs",
// status 1.
//
// Runs on the sender task; the task's check-in is its starter's.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/aggregator/sender.h"

namespace bw::core::aggregator {

// The addresses tried when none are configured: the local socket of the
// aggregator agent (refused on this platform), then its UDP port on loopback.
inline constexpr std::string_view kDefaultAddresses[] = {"/var/run/brindlewick/bw-aggregator/ipc.tyx",
                                                         "127.0.0.1:8034"};
// How long the list as a whole may take, and the pause between two attempts
// on one address.
inline constexpr std::chrono::seconds kChooseBudget{4};
inline constexpr std::chrono::milliseconds kRetryInterval{300};

// Chooses the address and runs the sender on it until the sample queue is
// closed (or cfg.stop fires). The sender puts 1 on exits when it ends; when
// the stop ends the choice before a sender ran, 1 is put there too, so the
// shutdown that waits for it is never held up. Never returns when no
// address is usable (see above).
void SendToFirstUsable(const std::vector<std::string>& addresses, bool binary, std::string_view agent,
                       SampleQueue& samples, ExitQueue* exits, const SenderConfig& cfg = {});

}  // namespace bw::core::aggregator
