#pragma once
// The service's side of "\\.\pipe\CorvaneTunnel": one request at a time, each handed to the
// connection controller, one response back. One instance is always listening: the next is
// created before the connected one is served, so the name is never free for another process.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "ipc/pipe_transport.h"
#include "service/controller_port.h"

namespace corvane::service {

struct PipeServerSettings {
  std::string pipeName = ipc::kPipeName;
  ControllerPort* controller = nullptr;  // nullptr: the process's controller
  StopGate* gate = nullptr;              // nullptr: starts are never held back
  // How long a client has to deliver its whole request.
  std::chrono::milliseconds requestDeadline{10000};
  bool useSecurityDescriptor = true;
};

// Runs until it sees *stop set (a null pointer counts as not set) between connections.
// Release a server blocked waiting for a client with ipc::WakePipeServer.
void RunPipeServer(const std::atomic<bool>* stop, const PipeServerSettings& settings = {});

// Maps one request to its response text; always true.
bool HandleCommand(ControllerPort& controller, StopGate* gate, std::uint32_t command, const std::string& payload,
                   std::string& response);

// Serves one connected client and closes the connection in every case.
void ServeConnection(ipc::PipeConnection& connection, ControllerPort& controller, StopGate* gate,
                     std::chrono::milliseconds requestDeadline);

}  // namespace corvane::service
