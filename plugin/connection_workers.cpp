#include "plugin/connection_workers.h"

#include <string>

#include "core/log/tunnel_log.h"
#include "plugin/status_event.h"

namespace corvane::plugin {

namespace {

using flutter::EncodableValue;
using flutter::MethodResult;

constexpr char kEmDash[] = "\xE2\x80\x94";
constexpr char kStartFailed[] = "START_FAILED";
constexpr char kElevationRequired[] = "ELEVATION_REQUIRED";
constexpr char kElevationRequiredMessage[] =
    "Administrator permission is required to create the VPN tunnel. Approve the UAC prompt when Corvane asks "
    "for elevation.";
constexpr char kStartFailedDefault[] = "Could not start VPN. Ensure the xray folder is next to corvane.exe.";
constexpr char kRestartFailedDefault[] = "Could not restart VPN.";

// The kind of inbound the service's reported port belongs to: the same reading of the same
// text that picked the port.
LocalProxyKind InboundKind(const std::string& config) {
  const auto inbound = LocalProxyInbound(config);
  return inbound ? inbound->kind : LocalProxyKind::kSocks;
}

}  // namespace

void ConnectionWorkers::Start(const std::string& config, bool proxyOnly, const SharedResult& result) {
  const std::uint64_t generation = parts_.connection.Generation();
  LogMessage("Starting Xray...");
  const bool service = parts_.paths.ServiceInstalled();
  Connect(Attempt{Kind::kStart, service, generation, config, proxyOnly}, result);
}

void ConnectionWorkers::Restart(const std::string& config, bool proxyOnly, const SharedResult& result) {
  const bool service = parts_.paths.ServiceInstalled();
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    generation = parts_.connection.Overtake();
    parts_.timer.Stop();
    parts_.connection.SetActive(false);
    parts_.sampler.Reset();
    parts_.proxy.End();
  }
  parts_.paths.Stop(service);
  LogMessage("Restarting Xray (stop + start)...");
  Connect(Attempt{Kind::kRestart, service, generation, config, proxyOnly}, result);
}

void ConnectionWorkers::Connect(const Attempt& attempt, const SharedResult& result) {
  if (!attempt.service && !parts_.paths.Elevated()) {
    AnswerElevationRequired(result);
    return;
  }
  parts_.status.Send(ZeroEvent(kConnecting));
  std::string error;
  const bool started = parts_.paths.Start(attempt.service, attempt.config, attempt.proxyOnly, error);
  std::lock_guard<std::mutex> lock(worker_mutex_);
  Finish(attempt, started, error, result);
}

void ConnectionWorkers::Finish(const Attempt& attempt, bool started, const std::string& error,
                               const SharedResult& result) {
  const bool restart = attempt.kind == Kind::kRestart;
  if (started && parts_.connection.Generation() == attempt.generation) {
    if (!restart) LogMessage("Xray started successfully");
    MarkConnected(attempt.service && attempt.proxyOnly, InboundKind(attempt.config));
    AnswerFalse(result);
    return;
  }
  if (!started) {
    if (!restart) LogMessage("Xray failed to start: " + error);
  } else {
    LogMessage(restart ? "Restart aborted: disconnect requested during restart"
                       : "Start aborted: disconnect requested during connect");
    // Overtaken: what this attempt started goes again.
    parts_.paths.Stop(attempt.service);
  }
  // Failed or overtaken alike: no connection is up afterwards (a refused start has still
  // ended the previous session), so nothing may go on ticking for one.
  Disconnected();
  if (started) {
    AnswerFalse(result);
  } else {
    AnswerStartFailed(result, error, restart ? kRestartFailedDefault : kStartFailedDefault);
  }
}

// Takes worker_mutex_, so a start that has just compared the generation finishes (and
// starts its timer) before the stop, which then undoes it.
void ConnectionWorkers::Stop(const SharedResult& result) {
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    parts_.connection.Overtake();
    parts_.timer.Stop();
    parts_.connection.SetActive(false);
    parts_.connection.ClearStarted();
    parts_.proxy.End();
    parts_.paths.StopAndClean(parts_.paths.ServiceInstalled());
    parts_.sampler.Reset();
    parts_.status.Send(ZeroEvent(kDisconnected));
  }
  AnswerFalse(result);
}

// Never takes worker_mutex_: it can run inside a controller Stop made by a worker that holds it.
void ConnectionWorkers::OnVpnUnexpectedExit() {
  if (!parts_.connection.TakeActive()) return;
  LogMessage(std::string("VPN worker exited unexpectedly ") + kEmDash + " notifying Flutter");
  parts_.timer.Stop();
  parts_.connection.ClearStarted();
  parts_.sampler.Reset();
  parts_.status.Send(ZeroEvent(kDisconnected));
}

// With worker_mutex_ held. serviceProxy: a proxy session in the service, whose port the
// timer's ticks point the user's system proxy at, as a proxy of the given kind.
void ConnectionWorkers::MarkConnected(bool serviceProxy, LocalProxyKind kind) {
  parts_.connection.SetActive(true);
  parts_.connection.MarkStartedNow();
  parts_.timer.Stop();
  // The previous connection's proxy setting, if any, does not carry over.
  if (serviceProxy) {
    parts_.proxy.Begin(kind);
  } else {
    parts_.proxy.End();
  }
  parts_.timer.Start();
}

// With worker_mutex_ held.
void ConnectionWorkers::Disconnected() {
  parts_.connection.SetActive(false);
  parts_.timer.Stop();
  parts_.proxy.End();
  parts_.status.Send(ZeroEvent(kDisconnected));
}

void ConnectionWorkers::AnswerFalse(const SharedResult& result) {
  AnswerOnUIThread(parts_.ui, result, [](MethodResult<EncodableValue>& r) { r.Success(EncodableValue(false)); });
}

void ConnectionWorkers::AnswerElevationRequired(const SharedResult& result) {
  AnswerOnUIThread(parts_.ui, result,
                   [](MethodResult<EncodableValue>& r) { r.Error(kElevationRequired, kElevationRequiredMessage); });
}

void ConnectionWorkers::AnswerStartFailed(const SharedResult& result, const std::string& error,
                                          const char* fallback) {
  const std::string message = error.empty() ? std::string(fallback) : error;
  AnswerOnUIThread(parts_.ui, result, [message](MethodResult<EncodableValue>& r) { r.Error(kStartFailed, message); });
}

}  // namespace corvane::plugin
