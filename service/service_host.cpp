#include "service/service_host.h"

#include "core/controller/session_recovery.h"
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

std::thread StartServerThread() {
  // The service's own journal; what a killed service left is undone before any request.
  journal::SetProcessJournalName(journal::kServiceJournal);
  journal::RecoverProcessSessionOnce();
  StopFlag().store(false);
  PipeServerSettings settings;
  settings.gate = &ServiceGate();
  return std::thread([settings] { RunPipeServer(&StopFlag(), settings); });
}

void StopServerThread(std::thread& server) {
  StopFlag().store(true);
  if (!server.joinable()) return;
  ipc::WakePipeServer(ipc::kPipeName);
  server.join();
}

}  // namespace corvane::service
