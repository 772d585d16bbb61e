#pragma once
// The control pipe's transport. On Windows a named pipe; on the stand-in target a Unix
// domain socket in a fixed folder ($CORVANE_PIPE_DIR, default /run/corvane) under the same name.
#include <chrono>
#include <memory>
#include <string>

#include "core/os/error.h"
#include "ipc/framing.h"

namespace corvane::ipc {

inline constexpr char kPipeName[] = "\\\\.\\pipe\\CorvaneTunnel";
inline constexpr unsigned long kClientWaitMs = 10000;

// Who may use the pipe: SYSTEM full access, Administrators owner, Builtin and Authenticated
// Users read and write without the right to create instances, network logons denied.
extern const char kPipeSddl[];

// One end of a connected pipe; closing disconnects.
class PipeConnection : public ByteStream {
 public:
  virtual ~PipeConnection() = default;
  // Waits until the peer has read what was written (server side); no-op where not needed.
  virtual bool Flush() = 0;
  // Disconnects (server side) and closes; also done by the destructor.
  virtual void Close() = 0;
  // Reads that have not completed by `deadline` fail (server side; the stalled peer is
  // then dropped). Without a call reads wait as long as the peer keeps the pipe open.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
};

// One server instance: created, waits for one client, serves it, closed. Each instance takes
// exactly one client; a further client waits until another instance is free.
class PipeServerInstance {
 public:
  virtual ~PipeServerInstance() = default;
  // Blocks until a client connects (a client that connected before the wait counts) or the
  // wait fails; on success the instance becomes the returned connection.
  virtual std::unique_ptr<PipeConnection> WaitForClient(os::OsError* error) = 0;
};

struct PipeCreateOptions {
  // False: the default security descriptor (as when the SDDL cannot be converted).
  bool useSecurityDescriptor = true;
  // True: fail when the name already has an instance (anyone's). The server asks for this
  // whenever it holds no instance of its own, so it never joins a pipe someone else planted.
  bool firstInstance = true;
};

// Creates one instance of the named pipe; nullptr with the captured error on failure.
std::unique_ptr<PipeServerInstance> CreatePipeInstance(const std::string& pipeName, const PipeCreateOptions& options,
                                                       os::OsError* error);

enum class ClientOpenStage { Ok, Wait, Open };

struct ClientOpenResult {
  std::unique_ptr<PipeConnection> connection;
  ClientOpenStage failedAt = ClientOpenStage::Ok;
  unsigned long errorCode = 0;  // the OS error right after the failing call
  unsigned long serverProcessId = 0;  // the process serving the opened pipe; 0 when unknown
};

// Waits up to waitMs for a free instance, opens it for read and write, sets byte read mode.
// The server may identify the caller but not act as it (identification-level security).
ClientOpenResult OpenPipeClient(const std::string& pipeName, unsigned long waitMs);

// Makes one short connection that sends nothing, so that a server blocked in
// WaitForClient gets to look at its stop flag.
void WakePipeServer(const std::string& pipeName);

}  // namespace corvane::ipc
