/*
 * Picks the first aggregator address that takes a probe and runs the binary or text sender on it.
 * probe makes a client with network "auto", writes zero bytes and closes the client whatever the
 * write gave. SendToFirstUsable walks the list in order, retrying one address on the configured
 * clock (the real one when none is given) until the budget counted from the very first attempt is
 * spent. It ends the process when every address is given up.
 */
#include "core/aggregator/choose.h"

#include "core/aggregator/client.h"
#include "log/line_writer.h"
#include "log/log.h"

namespace bw::core::aggregator {
namespace {

// Makes a client and writes an empty message through it.
Status probe(const std::string& address) {
  auto c = NewClient("auto", address);
  if (!c) return Fail(c.error());
  auto w = (*c)->Write(std::string_view());
  (void)(*c)->Close();
  if (!w) return Fail(w.error().error);
  return Ok();
}

}  // namespace

void SendToFirstUsable(const std::vector<std::string>& addresses, bool binary, std::string_view agent,
                       SampleQueue& samples, ExitQueue* exits, const SenderConfig& cfg) {
  const clock::Clock& clk = cfg.clock != nullptr ? *cfg.clock : clock::Real();
  const clock::TimePoint start = clk.Now();
  for (const std::string& address : addresses) {
    for (;;) {
      Status ok = probe(address);
      if (ok) {
        log::Printf("Using aggregator URI %s", address);
        const SenderConfig sc{.clock = &clk, .stop = cfg.stop};
        log::LineWriter* logger = &log::StandardLineWriter();
        if (binary) {
          SendTyxsToAggregator(samples, exits, address, agent, logger, sc);
        } else {
          SendToAggregator(samples, exits, address, agent, logger, sc);
        }
        return;
      }
      // A refused local socket is dropped without a sleep; a budget spent on earlier addresses
      // leaves each later address a single attempt.
      if (ok.error().Is(kSocketTypeNotSupported) || clk.Now() - start >= kChooseBudget) {
        log::Printf("Ignoring aggregator URI %s: %v", address, ok.error());
        break;
      }
      if (!clk.SleepFor(kRetryInterval, cfg.stop)) {
        if (exits != nullptr) (void)exits->TrySend(1);
        return;
      }
    }
  }
  log::Fatalln("No valid aggregator URIs");
}

}  // namespace bw::core::aggregator
