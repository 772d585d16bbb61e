#pragma once
// The service's side of "\\.\pipe\CorvaneTunnel": each connection is served on a worker of
// its own (a bounded number at once), its one request handed to the connection controller
// (one controller call at a time), one response back. One instance is always listening: the
// next is created before the connected one is served, so the name is never free for another
// process.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ipc/pipe_transport.h"
#include "service/controller_port.h"
#include "service/session_owner.h"

namespace corvane::service {

struct PipeServerSettings {
  std::string pipeName = ipc::kPipeName;
  ControllerPort* controller = nullptr;  // nullptr: the process's controller
  StopGate* gate = nullptr;              // nullptr: starts are never held back
  // How long a client has for the first bytes of its request, for the whole request, and
  // for taking the answer.
  std::chrono::milliseconds firstBytesDeadline{2000};
  std::chrono::milliseconds requestDeadline{10000};
  // Connections served at once; a further client waits for a free instance.
  std::size_t maxConnections = 32;
  bool useSecurityDescriptor = true;
};

// Maps requests to responses: identifies who may drive the session, and makes the controller
// calls one at a time.
class RequestHandler {
 public:
  RequestHandler(ControllerPort& controller, StopGate* gate) : controller_(controller), gate_(gate) {}
  std::string Handle(std::uint32_t command, const std::string& payload, const ipc::PeerIdentity& caller);

 private:
  std::string Dispatch(std::uint32_t command, const std::string& payload, const ipc::PeerIdentity& caller);
  std::string Start(const std::string& payload, const ipc::PeerIdentity& caller);

  ControllerPort& controller_;
  StopGate* gate_;
  std::mutex calls_;      // one request at the controller at a time
  SessionOwner owner_;    // guarded by calls_
};

// Serves one connected client and closes the connection in every case.
void ServeConnection(ipc::PipeConnection& connection, RequestHandler& handler, const PipeServerSettings& settings);

class PipeServer {
 public:
  explicit PipeServer(PipeServerSettings settings);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Creates the first instance. False when the name cannot be had: `error` is the creation's
  // error and `holder` the process that serves the name (0 when none answers).
  bool Open(os::OsError* error, unsigned long* holder);
  // Serves until it sees *stop set (a null pointer counts as not set); then ends every
  // connection's I/O and waits for the workers. Release a server blocked waiting for a
  // client with ipc::WakePipeServer.
  void Run(const std::atomic<bool>* stop);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Opens (retrying every 500 ms, each failure logged, until *stop is set) and runs.
void RunPipeServer(const std::atomic<bool>* stop, const PipeServerSettings& settings = {});

}  // namespace corvane::service
