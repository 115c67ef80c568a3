#pragma once
// The link with the sibling sniffer agent: one Unix stream socket connection
// kept alive for the life of the process, with a set of handlers run on each
// connection as tasks of their own.
//
// The agent is the passive side: it listens on <run-dir>/<agent>_<host id>/ipc
// and serves one peer at a time; a new peer replaces the one before. The
// sniffer is the active side and dials. The socket's directory is made 0750
// and the socket 0600, and a peer is served only when the kernel's peer
// credentials show root or the agent's own user; another user's peer is
// closed, and warned about with its user id at most once a minute.
//
//   common::AgentLink link = common::ConnectAgents(path, "connectToSniffer", false, launcher,
//                                                  {common::GetMetricAgentDataSenderFunc(queue), collector});
//   ...
//   link.Close();   // exit request, then wait for exit completed
//
// Handlers run concurrently on the same connection (typically one writes,
// one reads). Each gets the connection and the connection's restart signal,
// which fires when the connection is torn down; a handler blocked in a read
// or write on the connection is woken by the link shutting the socket down.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chan/signal.h"
#include "chan/task.h"
#include "clock/clock.h"
#include "common/metric_agent_data.h"
#include "errors/errors.h"

namespace bw::common {

// What a handler tells the link when it returns.
using CommFuncExitcode = uint8_t;
// This connection is finished: close it (the other handlers stop too) and
// make a new one (active) or wait for the next peer (passive).
inline constexpr CommFuncExitcode kCommReconnect = 0;
// This handler has finished for good; the others go on. When none is left
// the link stops.
inline constexpr CommFuncExitcode kCommHandlerDone = 1;
// Stop the link (any value from 2 up).
inline constexpr CommFuncExitcode kCommStop = 2;

// One connection: a connected stream socket. Shutdown (any thread, any
// number of times) ends every blocked read and write on it; the descriptor
// itself is closed when the last holder lets go.
class AgentConn {
 public:
  explicit AgentConn(int fd) : fd_(fd) {}
  ~AgentConn();
  AgentConn(const AgentConn&) = delete;
  AgentConn& operator=(const AgentConn&) = delete;

  int Fd() const { return fd_; }
  void Shutdown();
  bool IsShutdown() const { return shut_.load(); }

 private:
  int fd_;
  std::atomic<bool> shut_{false};
};

// A handler, run once per connection in a task of its own.
using CommFunc = std::function<CommFuncExitcode(AgentConn& conn, const chan::Signal& restart)>;

// Starts a long-running task (the agent passes its restart-wrapped starter).
using TaskLauncher = std::function<void(std::string name, std::function<void()> body)>;

// The running link. Close (or the destructor) fires the exit request and
// waits for exit completed. Owner thread only, except that the two signals
// may be handed to any task (the shutdown step closes the link through them).
class AgentLink {
 public:
  AgentLink() = default;
  AgentLink(AgentLink&&) noexcept = default;
  AgentLink& operator=(AgentLink&&) noexcept;
  ~AgentLink() { Close(); }

  // Fire to stop the link.
  const std::shared_ptr<chan::Signal>& ExitRequest() const { return exitRequest_; }
  // Fires once the link is down: connection closed, handlers ended.
  const std::shared_ptr<chan::Signal>& ExitCompleted() const { return exitCompleted_; }

  void Close();

 private:
  friend AgentLink ConnectAgents(std::string, std::string, bool, TaskLauncher, std::vector<CommFunc>,
                                 const clock::Clock&);
  std::shared_ptr<chan::Signal> exitRequest_;
  std::shared_ptr<chan::Signal> exitCompleted_;
  chan::Task own_;  // the link task when no launcher was given
};

// Starts the link (see the header comment). checkinName may be empty (no
// check-in); without a launcher the link task runs under the restart wrapper
// with default options, owned by the returned link. With no handlers, exit
// completed has fired on return and nothing was started. Invalid paths and a
// socket that cannot be made end the process through log::Fatalln. The
// pauses after a failed dial or accept and the refused peers' warning limit
// are timed on clock, which must outlive the link.
AgentLink ConnectAgents(std::string socketPath, std::string checkinName, bool active, TaskLauncher launcher,
                        std::vector<CommFunc> handlers, const clock::Clock& clock = clock::Real());

// The warning about a peer of another user (at most one a minute):
// "sibling agent socket: peer of user id <uid> refused: only root or user
// id <ours> may connect".
inline constexpr char kPeerRefusedPrefix[] = "sibling agent socket:";
inline constexpr std::chrono::minutes kPeerRefusedWarnEvery{1};

// The record sender: writes the queue's records on the connection as the
// typed record stream (the MetricAgentData description once per connection,
// then one value per record). Returns 0 on the restart signal or a failed
// write ("error encoding attr:" logged), 2 when the queue is closed. The
// queue must outlive every connection of the link.
CommFunc GetMetricAgentDataSenderFunc(MetricAgentDataQueue& queue);

// The socket path checked and trimmed: blanks trimmed at both ends; the path
// with every unsafe byte scrubbed must be neither empty nor hold '?'
// ("invalid socket name"), and it must fit a Unix socket address.
Result<std::string> resolve(std::string_view socketPath);

// A listening socket at the resolved path (0600), or an error. Any socket
// file left there is removed first; any other kind of file is an error.
Result<int> listen(std::string_view socketPath);

// Connects to the socket at the resolved path, giving up after timeout.
Result<int> dial(std::string_view socketPath, std::chrono::milliseconds timeout = std::chrono::milliseconds(100));

// Whether a connected peer may be served: root or our own user.
bool peerAllowed(uid_t peerUid);

}  // namespace bw::common
