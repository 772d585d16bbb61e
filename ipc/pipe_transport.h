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

// Who is at the other end of a connection, as the OS vouches for it.
struct PeerIdentity {
  bool known = false;
  unsigned long processId = 0;
  // The account: its SID as text on Windows, "uid:N" on the stand-in target.
  std::string user;
  // For log lines: DOMAIN\name on Windows, the user name (or "uid N") elsewhere.
  std::string accountName;
  // Windows: a member of Administrators, or SYSTEM; the stand-in target: uid 0.
  bool administrator = false;
};

// One end of a connected pipe; closing disconnects.
class PipeConnection : public ByteStream {
 public:
  virtual ~PipeConnection() = default;
  // Server side: waits until the peer has read what was written, at most until the
  // deadline; no-op where closing loses nothing.
  virtual bool Flush() = 0;
  // Disconnects (server side) and closes; also done by the destructor.
  virtual void Close() = 0;
  // Reads and writes that have not completed by `deadline` fail. Without a call they wait
  // as long as the peer keeps the pipe open.
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // From another thread: makes the I/O in progress and all later I/O fail at once.
  virtual void Cancel() = 0;
  // Server side: the connected client's process and account.
  virtual PeerIdentity Peer() = 0;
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
  // The server runs as an administrator (SYSTEM or Administrators own the pipe on Windows;
  // uid 0 on the stand-in target), or as the account of this process.
  bool serverIsAdministrator = false;
  bool serverIsThisUser = false;
};

// Waits up to waitMs for a free instance, opens it for read and write, sets byte read mode.
// A name nobody serves fails at once. The server may identify the caller but not act as it
// (identification-level security).
ClientOpenResult OpenPipeClient(const std::string& pipeName, unsigned long waitMs);

// The process serving the name, found by connecting to it once; 0 when none answers.
unsigned long PipeServerProcessId(const std::string& pipeName);

// Makes one short connection that sends nothing, so that a server blocked in
// WaitForClient gets to look at its stop flag.
void WakePipeServer(const std::string& pipeName);

}  // namespace corvane::ipc
