/*
 * Serves the control pipe. Run keeps one instance listening and hands each connected client to a
 * worker. ServeConnection reads a command code and a frame, passes them to RequestHandler, and
 * writes a length-prefixed answer. Handle takes calls_ for every command except Ping, and refuses
 * Start and Stop when RefusalFor gives a reason against the recorded owner. Dispatch then calls
 * the controller, through the StopGate when one is set, so a start never begins once the stop
 * handler has begun. A successful start records the session's owner, and a stop clears it.
 */
#include "service/pipe_server.h"

#include <thread>

#include "core/log/tunnel_log.h"
#include "ipc/framing.h"
#include "ipc/protocol.h"
#include "service/connection_workers.h"
#include "service/log_path_guard.h"

namespace corvane::service {
namespace {

using Clock = std::chrono::steady_clock;

// The start's error when the gate will not run the start because the service is stopping.
constexpr char kStopping[] = "Corvane tunnel service is stopping.";

// Names the caller in refusal logs: its account name when the peer was identified, otherwise only
// its process id.
std::string Who(const ipc::PeerIdentity& caller) {
  if (!caller.known) return "an unidentified caller (process " + std::to_string(caller.processId) + ")";
  return caller.accountName + " (process " + std::to_string(caller.processId) + ")";
}

}  // namespace

std::string RequestHandler::Handle(std::uint32_t command, const std::string& payload,
                                   const ipc::PeerIdentity& caller) {
  // Ping reaches no controller: it is answered even while a start is in progress.
  if (command == static_cast<std::uint32_t>(ipc::Command::Ping)) return Dispatch(command, payload, caller);
  // Held across the refusal check and the dispatch, so owner_ and the controller serve one request
  // at a time; a request waits here while another is served.
  std::lock_guard<std::mutex> lock(calls_);
  const bool driving = command == static_cast<std::uint32_t>(ipc::Command::Start) ||
                       command == static_cast<std::uint32_t>(ipc::Command::Stop);
  if (driving) {
    // A non-empty result is the refusal text sent back after "ERR:"; only Start and Stop are
    // checked, and Status is answered for any caller.
    const std::string refusal = RefusalFor(command, caller, owner_, controller_.IsRunning());
    if (!refusal.empty()) {
      TunnelLog(std::string("IPC ") + ipc::CommandName(command) + " refused for " + Who(caller) +
                (owner_.accountName.empty() ? std::string() : ": the session belongs to " + owner_.accountName));
      return "ERR:" + refusal;
    }
  }
  return Dispatch(command, payload, caller);
}

std::string RequestHandler::Start(const std::string& payload, const ipc::PeerIdentity& caller) {
  TunnelLog("IPC start (payload bytes=" + std::to_string(payload.size()) + ")");
  if (payload.empty()) {
    TunnelLog("IPC start failed: missing config");
    return "ERR:Missing VPN config.";
  }
  ipc::StartRequest request = ipc::SplitStartPayload(payload);
  // Log file names are emptied before the controller sees the configuration, since the controller
  // runs with the service's rights.
  const std::string config = NeutraliseLogFilePaths(request.config);
  std::string error;
  bool started = false;
  // Runs inside the gate when there is one; if the gate refuses, started stays false and the
  // stopping message becomes the error.
  const auto start = [&] { started = controller_.Start(config, request.proxyOnly, &error); };
  if (!gate_) {
    start();
  } else if (!gate_->RunUnlessStopping(start)) {
    error = kStopping;
  }
  if (started) {
    // The caller that started the session becomes its owner, the one later Start and Stop requests
    // are checked against.
    owner_ = SessionOwner{caller.user, caller.accountName};
    TunnelLog("IPC start accepted");
    return "OK";
  }
  TunnelLog("IPC start failed: " + error);
  // A failed start with an empty error still answers with a reason.
  return "ERR:" + (error.empty() ? std::string("Could not start VPN.") : error);
}

std::string RequestHandler::Dispatch(std::uint32_t command, const std::string& payload,
                                     const ipc::PeerIdentity& caller) {
  switch (command) {
    case static_cast<std::uint32_t>(ipc::Command::Ping):
      TunnelLog("IPC ping");
      return "OK";
    case static_cast<std::uint32_t>(ipc::Command::Start):
      return Start(payload, caller);
    case static_cast<std::uint32_t>(ipc::Command::Stop): {
      TunnelLog("IPC stop");
      // The same pair of calls the service's stop handler makes, run in the same order.
      const auto stop = [this] {
        controller_.Stop();
        controller_.ForceTunnelCleanup();
      };
      // The stop handler's own calls are not overlapped either.
      if (gate_)
        gate_->Run(stop);
      else
        stop();
      // Cleared whether or not a session was running, so no owner is recorded for the next start's
      // check.
      owner_ = SessionOwner{};
      return "OK";
    }
    case static_cast<std::uint32_t>(ipc::Command::Status): {
      ipc::StatusPayload status;
      // All four readings are taken in one gate call, so none of the stop handler's calls falls
      // between them.
      const auto query = [&] {
        status.running = controller_.IsRunning();
        status.tunnel = controller_.IsTunnelReady();
        controller_.GetTrafficStats(status.up, status.down);
        status.socks = controller_.ProxySocksPort();
      };
      if (gate_)
        gate_->Run(query);
      else
        query();
      return ipc::ComposeStatusLine(status);
    }
    default:
      return "ERR:Unknown command.";
  }
}

void ServeConnection(ipc::PipeConnection& connection, RequestHandler& handler, const PipeServerSettings& settings) {
  // A client that says nothing soon is dropped; the whole request has a fixed time.
  const auto accepted = Clock::now();
  // The first deadline covers only the command code; with the defaults, a client silent for 2000
  // ms after acceptance is dropped.
  connection.SetDeadline(accepted + settings.firstBytesDeadline);
  std::uint32_t code = 0;
  if (!ipc::ReadU32(connection, code)) {
    // A read that fails before the deadline, such as a client that closed, is not logged.
    if (Clock::now() >= accepted + settings.firstBytesDeadline)
      TunnelLog("IPC server dropped a client that sent nothing in time");
    connection.Close();
    return;
  }
  TunnelLog("IPC server command " + std::to_string(code) + " received");
  // Measured from acceptance, not from the first bytes: with the defaults the whole frame must
  // arrive within 10000 ms of acceptance, however much of that the code used.
  const auto requestEnd = accepted + settings.requestDeadline;
  connection.SetDeadline(requestEnd);
  std::string payload;
  if (ipc::ReadFrame(connection, payload)) {
    // Asked after the first bytes: the system names a pipe client once it has written.
    const std::string response = handler.Handle(code, payload, connection.Peer());
    // The answer waits for its reader no longer than a request may take.
    connection.SetDeadline(Clock::now() + settings.requestDeadline);
    // The length goes first; an empty response is sent as a zero length alone.
    if (ipc::WriteU32(connection, static_cast<std::uint32_t>(response.size())) && !response.empty())
      ipc::WriteAll(connection, response.data(), response.size());
  } else if (Clock::now() >= requestEnd) {
    TunnelLog("IPC server dropped a client that did not finish its request in time");
  }
  connection.Flush();
  connection.Close();
}

struct PipeServer::State {
  // A null controller in the settings means the process controller; the handler holds a reference,
  // so a given controller must outlive the server.
  explicit State(PipeServerSettings s)
      : settings(std::move(s)),
        handler(settings.controller ? *settings.controller : ProcessController(), settings.gate),
        workers(settings.maxConnections) {}

  // A local error stands in when the caller passes none, so the creation always has one to fill.
  std::unique_ptr<ipc::PipeServerInstance> Create(bool first, os::OsError* error) {
    ipc::PipeCreateOptions options;
    options.useSecurityDescriptor = settings.useSecurityDescriptor;
    // Only while this server holds no instance: it must never join a name someone else made.
    options.firstInstance = first;
    os::OsError local;
    auto instance = ipc::CreatePipeInstance(settings.pipeName, options, error ? error : &local);
    return instance;
  }

  PipeServerSettings settings;
  RequestHandler handler;
  ConnectionWorkers workers;
  std::unique_ptr<ipc::PipeServerInstance> listening;
};

PipeServer::PipeServer(PipeServerSettings settings) : state_(std::make_unique<State>(std::move(settings))) {}
PipeServer::~PipeServer() = default;

// Succeeds at once when an instance already listens; on failure, looks up which process serves the
// name.
bool PipeServer::Open(os::OsError* error, unsigned long* holder) {
  if (holder) *holder = 0;
  if (state_->listening) return true;
  state_->listening = state_->Create(true, error);
  if (state_->listening) return true;
  if (holder) *holder = ipc::PipeServerProcessId(state_->settings.pipeName);
  return false;
}

void PipeServer::Run(const std::atomic<bool>* stop) {
  State& s = *state_;
  // A null stop pointer never ends the loop.
  const auto stopped = [stop] { return stop && stop->load(); };
  while (!stopped()) {
    if (!s.listening) {
      os::OsError error;
      // Only reached while this server holds no instance, so it asks to be the first instance.
      s.listening = s.Create(true, &error);
      if (!s.listening) {
        TunnelLog("CreateNamedPipe failed: " + std::to_string(error.code));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        continue;
      }
    }
    // At the bound the listening instance holds further clients until a worker is free.
    s.workers.WaitForRoom(stopped);
    // A stop whose wake-up came before this instance existed found nothing to wake.
    if (stopped()) break;
    // Blocks until a client connects or the wait fails; ipc::WakePipeServer releases it at stop.
    std::unique_ptr<ipc::PipeConnection> connection = s.listening->WaitForClient(nullptr);
    if (!connection) {
      // The name stays served: the replacement exists before the failed instance goes.
      os::OsError error;
      // No replacement is made once stopping; a failed creation leaves listening null, and the
      // next pass retries as a first instance.
      s.listening = stopped() ? nullptr : s.Create(false, &error);
      if (!s.listening && !stopped()) TunnelLog("CreateNamedPipe failed: " + std::to_string(error.code));
      // A short pause keeps a wait that keeps failing from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // The next instance listens before this client is served.
    os::OsError error;
    s.listening = stopped() ? nullptr : s.Create(false, &error);
    if (!s.listening && !stopped()) TunnelLog("CreateNamedPipe failed: " + std::to_string(error.code));
    if (stopped()) break;
    // The worker's lambda holds State by reference; CancelAndJoin below waits for every worker
    // before State can go.
    if (!s.workers.Serve(std::move(connection), [&s](ipc::PipeConnection& c) { ServeConnection(c, s.handler, s.settings); }))
      TunnelLog("IPC server could not start a worker; the client was closed");
  }
  // The listening instance goes first, so no new client connects while the workers are cancelled.
  s.listening.reset();
  s.workers.CancelAndJoin();
}

void RunPipeServer(const std::atomic<bool>* stop, const PipeServerSettings& settings) {
  PipeServer server(settings);
  const auto stopped = [stop] { return stop && stop->load(); };
  while (!stopped()) {
    os::OsError error;
    unsigned long holder = 0;
    // Open failures are retried until stop is set; even then Run is called, which sees the stop at
    // once and only cleans up.
    if (server.Open(&error, &holder)) break;
    TunnelLog("CreateNamedPipe failed: " + std::to_string(error.code));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  server.Run(stop);
}

}  // namespace corvane::service
