#include "service/pipe_server.h"

#include <thread>

#include "core/log/tunnel_log.h"
#include "ipc/framing.h"
#include "ipc/protocol.h"
#include "service/log_path_guard.h"

namespace corvane::service {
namespace {

constexpr char kStopping[] = "Corvane tunnel service is stopping.";

std::string HandleStart(ControllerPort& controller, StopGate* gate, const std::string& payload) {
  TunnelLog("IPC start (payload bytes=" + std::to_string(payload.size()) + ")");
  if (payload.empty()) {
    TunnelLog("IPC start failed: missing config");
    return "ERR:Missing VPN config.";
  }
  ipc::StartRequest request = ipc::SplitStartPayload(payload);
  const std::string config = NeutraliseLogFilePaths(request.config);
  std::string error;
  bool started = false;
  const auto start = [&] { started = controller.Start(config, request.proxyOnly, &error); };
  if (!gate) {
    start();
  } else if (!gate->RunUnlessStopping(start)) {
    error = kStopping;
  }
  if (started) {
    TunnelLog("IPC start accepted");
    return "OK";
  }
  TunnelLog("IPC start failed: " + error);
  return "ERR:" + (error.empty() ? std::string("Could not start VPN.") : error);
}

}  // namespace

bool HandleCommand(ControllerPort& controller, StopGate* gate, std::uint32_t command, const std::string& payload,
                   std::string& response) {
  switch (command) {
    case static_cast<std::uint32_t>(ipc::Command::Ping):
      TunnelLog("IPC ping");
      response = "OK";
      break;
    case static_cast<std::uint32_t>(ipc::Command::Start):
      response = HandleStart(controller, gate, payload);
      break;
    case static_cast<std::uint32_t>(ipc::Command::Stop):
      TunnelLog("IPC stop");
      controller.Stop();
      controller.ForceTunnelCleanup();
      response = "OK";
      break;
    case static_cast<std::uint32_t>(ipc::Command::Status): {
      ipc::StatusPayload status;
      status.running = controller.IsRunning();
      status.tunnel = controller.IsTunnelReady();
      controller.GetTrafficStats(status.up, status.down);
      status.socks = controller.ProxySocksPort();
      response = ipc::ComposeStatusLine(status);
      break;
    }
    default:
      response = "ERR:Unknown command.";
      break;
  }
  return true;
}

void ServeConnection(ipc::PipeConnection& connection, ControllerPort& controller, StopGate* gate,
                     std::chrono::milliseconds requestDeadline) {
  // A client gets a fixed time to deliver its whole request; a stalled one is dropped.
  const auto deadline = std::chrono::steady_clock::now() + requestDeadline;
  connection.SetReadDeadline(deadline);
  std::uint32_t code = 0;
  if (!ipc::ReadU32(connection, code)) {
    if (std::chrono::steady_clock::now() >= deadline) TunnelLog("IPC server dropped a client that sent nothing in time");
    connection.Close();
    return;
  }
  TunnelLog("IPC server command " + std::to_string(code) + " received");
  std::string payload;
  if (ipc::ReadFrame(connection, payload)) {
    std::string response;
    HandleCommand(controller, gate, code, payload, response);
    if (ipc::WriteU32(connection, static_cast<std::uint32_t>(response.size())) && !response.empty())
      ipc::WriteAll(connection, response.data(), response.size());
  } else if (std::chrono::steady_clock::now() >= deadline) {
    TunnelLog("IPC server dropped a client that did not finish its request in time");
  }
  connection.Flush();
  connection.Close();
}

void RunPipeServer(const std::atomic<bool>* stop, const PipeServerSettings& settings) {
  ControllerPort& controller = settings.controller ? *settings.controller : ProcessController();
  const auto stopped = [stop] { return stop && stop->load(); };

  // The instance that listens while another is served; null only after a failed creation.
  std::unique_ptr<ipc::PipeServerInstance> listening;
  const auto create = [&](bool first) {
    ipc::PipeCreateOptions options;
    options.useSecurityDescriptor = settings.useSecurityDescriptor;
    // Only while this server holds no instance: it must never join a name someone else made.
    options.firstInstance = first;
    os::OsError error;
    auto instance = ipc::CreatePipeInstance(settings.pipeName, options, &error);
    if (!instance) TunnelLog("CreateNamedPipe failed: " + std::to_string(error.code));
    return instance;
  };

  while (!stopped()) {
    if (!listening) {
      listening = create(true);
      if (!listening) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        continue;
      }
    }
    // A stop whose wake-up came before this instance existed found nothing to wake.
    if (stopped()) break;
    std::unique_ptr<ipc::PipeConnection> connection = listening->WaitForClient(nullptr);
    if (!connection) {
      // The name stays served: the replacement exists before the failed instance goes.
      listening = stopped() ? nullptr : create(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    listening.reset();
    // The next instance listens before this client is served.
    if (!stopped()) listening = create(false);
    ServeConnection(*connection, controller, settings.gate, settings.requestDeadline);
  }
}

}  // namespace corvane::service
