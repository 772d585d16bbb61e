#include "service/service_host.h"

#include <chrono>
#include <memory>

#include "core/controller/session_recovery.h"
#include "core/log/tunnel_log.h"
#include "core/journal/session_journal.h"
#include "ipc/pipe_transport.h"
#include "service/pipe_server.h"

namespace corvane::service {

std::atomic<bool>& StopFlag() {
  static std::atomic<bool> stop{false};
  return stop;
}

StopGate& ServiceGate() {
  static StopGate gate;
  return gate;
}

bool StartServerThread(std::thread& server, unsigned long& errorCode, std::string& failure) {
  // The service's own journal; what a killed service left is undone before any request.
  journal::SetProcessJournalName(journal::kServiceJournal);
  journal::RecoverProcessSessionOnce();
  StopFlag().store(false);
  PipeServerSettings settings;
  settings.gate = &ServiceGate();
  auto pipe = std::make_shared<PipeServer>(settings);
  // A service that is just going away may still hold the name for a moment.
  os::OsError error;
  unsigned long holder = 0;
  bool opened = false;
  for (int attempt = 0; attempt < 12 && !(opened = pipe->Open(&error, &holder)); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  if (!opened) {
    errorCode = error.code;
    failure = "CorvaneTunnel: cannot own the control pipe (error " + std::to_string(error.code) +
              "): it is held by process " + std::to_string(holder);
    TunnelLog(failure);
    return false;
  }
  server = std::thread([pipe] { pipe->Run(&StopFlag()); });
  return true;
}

void StopServerThread(std::thread& server) {
  StopFlag().store(true);
  if (!server.joinable()) return;
  ipc::WakePipeServer(ipc::kPipeName);
  server.join();
}

}  // namespace corvane::service
