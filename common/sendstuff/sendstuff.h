#pragma once
// The server-variables reporter: one task that collects the variable maps put
// on the variables queue (by the variables collector, the anonymous-users
// probe and the cloud attribute reader) and reports them to the API in
// debounced batches.
//
// A map that brings something new arms a send about five ticks later; each
// further map postpones it the same way, but only ten times per batch, so a
// steady stream of maps is still sent. A failed send keeps the batch and is
// retried 300 to 899 ticks later (or sooner, when new variables arrive).
// The reporter owns its subscription "SendVarsToAPI" on the ticker and keeps
// it paused while nothing is pending.
//
//   chan::Task t = chan::Go("SendVarsToAPI", [&] {
//     sendstuff::SendVarsToAPI(vars, apiClient->Hosts, hostID, *oneSecondTicker, false);
//   });

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api-client/services.h"
#include "chan/queue.h"
#include "core/polytick/polytick.h"
#include "errors/errors.h"

namespace bw::common::sendstuff {

// Variable name to value.
using Variables = std::map<std::string, std::string>;
// The agent's variables queue.
using VarsQueue = chan::Queue<Variables>;

// The health handle of the reporter's task.
class Checkin {
 public:
  virtual ~Checkin() = default;
  virtual void Ok() = 0;
  virtual void Error(const std::string& event) = 0;
  // The task has ended.
  virtual void Exit() = 0;
};

struct Options {
  // Starts the task's check-in under a name; none: no check-in.
  std::function<std::unique_ptr<Checkin>(const std::string& name)> startCheckin;
  // Draws the spread r in [0, 600) of a postponement; none: uniform random.
  std::function<int64_t()> draw;
};

// The check-in and subscription name.
inline constexpr const char* kTaskName = "SendVarsToAPI";

// The reporter task: returns when the ticker's ticks end (unsent variables
// are then lost, with a warning), or, once the variables queue is closed,
// when nothing is pending any more.
void SendVarsToAPI(VarsQueue& vars, api_client::HostsService& api, uint64_t hostID,
                   core::polytick::Ticker& ticker, bool changesOnly, Options options = {});

}  // namespace bw::common::sendstuff
