/*
 * Drives the tunnel service from the client side in two layers. The service layer connects to the
 * current ServiceManager for each question, so installed, running and process id are read fresh
 * every time, and it starts or restarts the service with polling waits. The request layer opens
 * the pipe, checks that its server is the service, writes the command code, payload length and
 * payload, reads one framed reply and turns refusals into errors. StartWithEnsure joins the two:
 * it makes sure the service runs and answers a ping before the configuration is sent, then retries
 * the start once.
 */
#include "client/vpn_ipc_client.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "client/service_manager.h"
#include "core/log/tunnel_log.h"
#include "core/os/error.h"
#include "ipc/framing.h"
#include "ipc/pipe_transport.h"

namespace corvane::ipc {
namespace {

// These texts go into the caller's error string, which corvanectl prints; numeric details such as
// error codes go to the log instead.
constexpr char kNotInstalled[] = "Corvane tunnel service is not installed. Reinstall Corvane.";
constexpr char kNotResponding[] = "Corvane tunnel service is not responding.";
constexpr char kIpcFailed[] = "Tunnel service IPC failed.";
constexpr char kNotTheService[] =
    "Refusing to send the configuration: the control pipe is not served by the Corvane tunnel service.";
// Poll step of the wait helpers: 40 attempts take about 10 seconds and 120 attempts about 30
// seconds, plus the time each query takes.
constexpr auto kPoll = std::chrono::milliseconds(250);
// Once the pipe is open, the whole exchange (request out, answer in) must end within this:
// a start or stop may first end a running session, the other requests answer at once.
constexpr auto kSessionExchangeLimit = std::chrono::seconds(60);
constexpr auto kQuickExchangeLimit = std::chrono::seconds(15);

// Every error output is optional; with a null pointer the message is dropped.
void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// A function-local static, so the mutex is constructed on first use, before any request locks it.
std::mutex& RequestMutex() {
  static std::mutex mutex;
  return mutex;
}

// When the query fails, `state` is left untouched and false is returned, so callers must not read
// it then.
bool QueryState(ServiceHandle& service, ServiceState& state) {
  ServiceStatusInfo info;
  if (!service.Query(info)) return false;
  state = info.state;
  return true;
}

// Queries up to `attempts` times until the state reads `wanted`, sleeping between queries.
void WaitForState(ServiceHandle& service, ServiceState wanted, int attempts) {
  // Returns as soon as the wanted state is read; running out of attempts returns silently. Callers
  // that must know the outcome check again, as EnsureServiceRunning does with IsServiceRunning.
  for (int i = 0; i < attempts; ++i) {
    ServiceState state;
    if (QueryState(service, state) && state == wanted) return;
    std::this_thread::sleep_for(kPoll);
  }
}

// Queries up to `attempts` times while the state reads `pending`.
void WaitWhileState(ServiceHandle& service, ServiceState pending, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    ServiceState state;
    // A failed query ends the wait, as does any state other than `pending`, so a service that
    // cannot be queried does not hold the caller for every attempt.
    if (!QueryState(service, state) || state != pending) return;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

bool VpnIpcClient::ServesAsTheService(const ClientOpenResult& opened) {
  // Installed: the service manager names the service's process.
  if (IsServiceInstalled()) {
    // A stopped, pending or unqueryable service gives 0, which never matches. A pipe opened while
    // the service is not running is therefore refused, whoever holds the name.
    const unsigned long servicePid = ServiceProcessId();
    return servicePid != 0 && opened.serverProcessId == servicePid;
  }
  // Console mode: a server run by an administrator (only one can make the pipe theirs), or
  // by the user of this process, who trusts their own programs anyway.
  return opened.serverIsAdministrator || opened.serverIsThisUser;
}

bool VpnIpcClient::IsServiceInstalled() {
  // Installed here means the service can be opened for status queries; a manager that cannot be
  // reached reads as not installed.
  auto manager = CurrentServiceManager().Connect();
  return manager && manager->OpenService(kQueryStatus) != nullptr;
}

bool VpnIpcClient::IsServiceRunning() {
  auto manager = CurrentServiceManager().Connect();
  if (!manager) return false;
  auto service = manager->OpenService(kQueryStatus);
  ServiceState state;
  return service && QueryState(*service, state) && state == ServiceState::kRunning;
}

unsigned long VpnIpcClient::ServiceProcessId() {
  auto manager = CurrentServiceManager().Connect();
  if (!manager) return 0;
  auto service = manager->OpenService(kQueryStatus);
  ServiceStatusInfo info;
  // Only a running service yields its process id; a start-pending one yields 0, so
  // ServesAsTheService refuses its pipe until it reads running.
  if (!service || !service->Query(info) || info.state != ServiceState::kRunning) return 0;
  return info.processId;
}

bool VpnIpcClient::EnsureServiceRunning(std::string* error) {
  if (!IsServiceInstalled()) {
    SetError(error, kNotInstalled);
    return false;
  }
  // A running service returns at once, before start rights are ever asked for.
  if (IsServiceRunning()) return true;
  {
    auto manager = CurrentServiceManager().Connect();
    if (!manager) {
      SetError(error, "Cannot open Service Control Manager.");
      return false;
    }
    // Start rights are requested only here, after the query-only checks have found the service
    // installed and not running.
    auto service = manager->OpenService(kStartService | kQueryStatus);
    if (!service) {
      SetError(error, "Cannot open Corvane tunnel service.");
      return false;
    }
    unsigned long code = 0;
    // If the database stays locked, the first start and the 20 retries 500 ms apart take about 10
    // seconds before the failure is reported.
    bool started = service->Start(code);
    // ERROR_SERVICE_DATABASE_LOCKED: the manager is busy with another service for a moment.
    for (int i = 0; i < 20 && !started && code == 1055; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      started = service->Start(code);
    }
    // ERROR_SERVICE_REQUEST_TIMEOUT: the service process was slow to reach the manager (a busy
    // machine); one more start is worth its wait.
    if (!started && code == 1053) started = service->Start(code);
    // An already-running answer counts as success, since the service may have been started between
    // the IsServiceRunning check and this start.
    if (!started && code != 1056) {  // ERROR_SERVICE_ALREADY_RUNNING
      TunnelLog("IPC client: the service manager did not start the service (error " + std::to_string(code) + ")");
      SetError(error, "Failed to start Corvane tunnel service.");
      return false;
    }
    // Waits at most about 10 seconds. A timeout is caught by the IsServiceRunning check after this
    // block, once the connection and service handle have closed.
    WaitForState(*service, ServiceState::kRunning, 40);
  }
  if (IsServiceRunning()) return true;
  SetError(error, "Corvane tunnel service did not start in time.");
  return false;
}

// Best effort: if the manager or the service cannot be opened it returns silently, and
// StartWithEnsure confirms the result with EnsureServiceRunning.
void VpnIpcClient::RestartService() {
  auto manager = CurrentServiceManager().Connect();
  if (!manager) return;
  auto service = manager->OpenService(kStopService | kStartService | kQueryStatus);
  if (!service) return;
  service->SendStop();
  // About 5 seconds for the stopped state; a service still ending its session then gets up to
  // about 30 more seconds below.
  WaitForState(*service, ServiceState::kStopped, 20);
  // The service reads stop pending while it ends its session (network cleanup can take a
  // while): a start before it has stopped would be refused.
  WaitWhileState(*service, ServiceState::kStopPending, 120);
  unsigned long ignored = 0;
  // The start's error code is not used; StartWithEnsure calls EnsureServiceRunning next, which
  // retries the start and reports failures.
  service->Start(ignored);
  WaitForState(*service, ServiceState::kRunning, 40);
}

bool VpnIpcClient::SendRequest(Command command, const std::string& payload, std::string* response,
                               std::string* error) {
  // The lock is held for the whole call, including the pipe wait and up to 60 seconds of exchange,
  // so another thread's request waits behind a slow start or stop.
  std::lock_guard<std::mutex> lock(RequestMutex());
  const std::uint32_t code = static_cast<std::uint32_t>(command);
  const std::string name = CommandName(code);
  // The start payload carries the configuration, so only its length is logged.
  if (command == Command::Start)
    TunnelLog("IPC client start request (payload bytes=" + std::to_string(payload.size()) + ")");
  else
    TunnelLog("IPC client " + name + " request");

  // A Wait failure means no pipe instance became available within the client wait. Any other
  // failure to open leaves no connection and is reported with its error code.
  ClientOpenResult opened = OpenPipeClient(kPipeName, kClientWaitMs);
  if (opened.failedAt == ClientOpenStage::Wait) {
    TunnelLog("IPC client " + name + " WaitNamedPipe failed: " + std::to_string(opened.errorCode));
    SetError(error, kNotResponding);
    return false;
  }
  if (!opened.connection) {
    TunnelLog("IPC client " + name + " CreateFile failed: " + std::to_string(opened.errorCode));
    SetError(error, "Cannot connect to Corvane tunnel service (error " + std::to_string(opened.errorCode) + ").");
    return false;
  }
  // Every request, not only a configuration, goes to the service alone: an answer from a
  // process that took the name while the service was stopped would be believed.
  if (!ServesAsTheService(opened)) {
    // The connection is closed before anything is written, so a server that is not the service
    // receives no command and no configuration.
    opened.connection->Close();
    const unsigned long servicePid = IsServiceInstalled() ? ServiceProcessId() : 0;
    TunnelLog("IPC client " + name + " refused: pipe server process " + std::to_string(opened.serverProcessId) +
              " is not the tunnel service (" + std::to_string(servicePid) + ")");
    SetError(error, command == Command::Start
                        ? std::string(kNotTheService)
                        : "The control pipe is served by process " + std::to_string(opened.serverProcessId) +
                              ", not by the Corvane tunnel service.");
    return false;
  }

  std::string reply;
  PipeConnection& connection = *opened.connection;
  const bool sessionChange = command == Command::Start || command == Command::Stop;
  // Start and stop get 60 seconds, ping and status 15. The deadline is set once before the first
  // write, so it bounds writing and reading together.
  connection.SetDeadline(std::chrono::steady_clock::now() +
                         (sessionChange ? kSessionExchangeLimit : kQuickExchangeLimit));
  // Wire order: a 32-bit command code, a 32-bit payload length, the payload bytes (skipped when
  // empty), then one reply frame. The && chain stops at the first step that fails.
  const bool exchanged = WriteU32(connection, code) &&
                         WriteU32(connection, static_cast<std::uint32_t>(payload.size())) &&
                         (payload.empty() || WriteAll(connection, payload.data(), payload.size())) &&
                         ReadFrame(connection, reply);
  // Closed on success and failure alike, so no connection outlives a request.
  connection.Close();
  if (!exchanged) {
    const unsigned long failure = os::LastErrorCode();
    TunnelLog("IPC client " + name + " transport failed: " + std::to_string(failure));
    SetError(error, kIpcFailed);
    return false;
  }
  std::string refusal;
  // A refusal is a well-formed reply in which the service declines; its text becomes the caller's
  // error and the call fails.
  if (IsRefusal(reply, &refusal)) {
    TunnelLog("IPC client " + name + " rejected: " + refusal);
    SetError(error, refusal);
    return false;
  }
  if (response) *response = reply;
  TunnelLog("IPC client " + name + " ok");
  return true;
}

namespace {
// Only the first two bytes are compared, so "OK" followed by more text still counts as success,
// while any reply shorter than two bytes fails.
bool IsOk(const std::string& response) { return response.size() >= 2 && response.compare(0, 2, "OK") == 0; }
}  // namespace

bool VpnIpcClient::Ping(std::string* error) {
  std::string response;
  return SendRequest(Command::Ping, "", &response, error) && IsOk(response);
}

bool VpnIpcClient::Start(const std::string& config, bool proxyOnly, std::string* error) {
  std::string response;
  return SendRequest(Command::Start, BuildStartPayload(config, proxyOnly), &response, error) && IsOk(response);
}

bool VpnIpcClient::Stop(std::string* error) {
  std::string response;
  return SendRequest(Command::Stop, "", &response, error) && IsOk(response);
}

bool VpnIpcClient::QueryStatus(StatusPayload* payload, std::string* error) {
  std::string response;
  // Transport and refusal errors come from SendRequest; a reply that does not parse fails with the
  // message from ParseStatusResponse.
  if (!SendRequest(Command::Status, "", &response, error)) return false;
  return ParseStatusResponse(response, payload, error);
}

bool VpnIpcClient::StartWithEnsure(const std::string& config, bool proxyOnly, std::string* error) {
  std::string local;
  // A local string is used when the caller passes null, so the log lines below can always read
  // *error.
  if (!error) error = &local;
  if (!IsServiceInstalled()) {
    *error = kNotInstalled;
    TunnelLog("IPC client start blocked: tunnel service not installed");
    return false;
  }
  // A service can read running while its pipe does not answer; a failed ping then leads to a full
  // restart before the configuration is sent.
  if (IsServiceRunning()) {
    std::string pingError;
    if (!Ping(&pingError)) {
      TunnelLog("IPC client start: service running but pipe dead, restarting: " + pingError);
      RestartService();
      if (!EnsureServiceRunning(error)) return false;
    }
  } else {
    TunnelLog("IPC client start: tunnel service stopped, starting service");
    if (!EnsureServiceRunning(error)) return false;
  }
  // One retry only: the service is checked and, if needed, started again, and the second Start's
  // result is final.
  if (Start(config, proxyOnly, error)) return true;
  TunnelLog("IPC client start failed, retrying once: " + *error);
  if (!EnsureServiceRunning(error)) return false;
  return Start(config, proxyOnly, error);
}

}  // namespace corvane::ipc
