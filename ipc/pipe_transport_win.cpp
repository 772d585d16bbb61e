#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/os/handle_win.h"
#include "core/os/text_win.h"
#include "ipc/pipe_transport.h"

namespace corvane::ipc {

// FILE_GENERIC_READ | FILE_GENERIC_WRITE without FILE_APPEND_DATA (= FILE_CREATE_PIPE_INSTANCE),
// so users can talk to the service but not plant a pipe instance of their own.
const char kPipeSddl[] = "O:BAG:BAD:(D;;GA;;;NU)(A;;GA;;;SY)(A;;0x12019b;;;BU)(A;;0x12019b;;;AU)";

namespace {

constexpr DWORD kBufferBytes = 0x100000;
constexpr DWORD kMaxIoChunk = 0x100000;

// Runs one overlapped call on `handle` to its end, waiting at most `waitMs` (INFINITE for
// no limit); on expiry the call is cancelled and fails with ERROR_TIMEOUT.
bool CompleteOverlapped(HANDLE handle, HANDLE event, OVERLAPPED& overlapped, BOOL started, DWORD waitMs,
                        DWORD& transferred) {
  transferred = 0;
  if (!started) {
    if (::GetLastError() != ERROR_IO_PENDING) return false;
    if (::WaitForSingleObject(event, waitMs) != WAIT_OBJECT_0) {
      ::CancelIoEx(handle, &overlapped);
      ::GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
      ::SetLastError(ERROR_TIMEOUT);
      return false;
    }
  }
  return ::GetOverlappedResult(handle, &overlapped, &transferred, FALSE) != 0;
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !::ConvertSidToStringSidW(sid, &text)) return {};
  os::UniqueLocalMem keep(text);
  return os::WideToUtf8(text);
}

std::string AccountOf(PSID sid) {
  wchar_t name[256] = {};
  wchar_t domain[256] = {};
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return SidText(sid);
  return os::WideToUtf8(std::wstring(domain) + L"\\" + name);
}

// The user SID of a token, as TokenUser holds it.
std::vector<BYTE> TokenUserOf(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

PSID SidIn(std::vector<BYTE>& tokenUser) {
  return tokenUser.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
}

// The user of this process.
std::vector<BYTE> OwnUser() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  os::UniqueHandle token(raw);
  return TokenUserOf(token.get());
}

// One end of a pipe on an overlapped handle, so every call can be given up at a deadline
// or cancelled from another thread.
class OverlappedPipeConnection final : public PipeConnection {
 public:
  OverlappedPipeConnection(os::UniqueFile handle, os::UniqueHandle event, bool serverSide)
      : handle_(std::move(handle)), event_(std::move(event)), serverSide_(serverSide) {}
  ~OverlappedPipeConnection() override { Close(); }

  bool ReadSome(void* buffer, std::size_t count, std::size_t& got) override {
    got = 0;
    DWORD n = 0;
    if (!Run(true, buffer, count, n)) return false;
    got = n;
    return true;
  }

  bool WriteSome(const void* buffer, std::size_t count, std::size_t& written) override {
    written = 0;
    DWORD n = 0;
    if (!Run(false, const_cast<void*>(buffer), count, n)) return false;
    written = n;
    return true;
  }

  // Disconnecting drops what the client has not read yet: wait for the client to close its
  // end (it does once it has the answer), never past the deadline.
  bool Flush() override {
    if (!serverSide_) return handle_.valid();
    char discard[256];
    std::size_t got = 0;
    while (ReadSome(discard, sizeof discard, got) && got > 0) {
    }
    const DWORD code = ::GetLastError();
    return got == 0 || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED;
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(handleMutex_);
    if (!handle_) return;
    if (serverSide_) ::DisconnectNamedPipe(handle_.get());
    handle_.reset();
  }

  void SetDeadline(std::chrono::steady_clock::time_point deadline) override {
    deadline_ = deadline;
    hasDeadline_ = true;
  }

  void Cancel() override {
    cancelled_ = true;
    std::lock_guard<std::mutex> lock(handleMutex_);
    if (handle_) ::CancelIoEx(handle_.get(), nullptr);
  }

  PeerIdentity Peer() override {
    PeerIdentity peer;
    ULONG pid = 0;
    if (!serverSide_ || !handle_ || !::GetNamedPipeClientProcessId(handle_.get(), &pid)) return peer;
    peer.processId = pid;
    // The client's token, seen through identification-level impersonation.
    if (!::ImpersonateNamedPipeClient(handle_.get())) return peer;
    HANDLE raw = nullptr;
    const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
    ::RevertToSelf();
    if (!opened) return peer;
    os::UniqueHandle token(raw);
    std::vector<BYTE> user = TokenUserOf(token.get());
    PSID sid = SidIn(user);
    if (!sid) return peer;
    peer.known = true;
    peer.user = SidText(sid);
    peer.accountName = AccountOf(sid);
    BYTE adminsBuffer[SECURITY_MAX_SID_SIZE];
    DWORD adminsSize = sizeof adminsBuffer;
    BOOL member = FALSE;
    if (::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminsBuffer, &adminsSize))
      ::CheckTokenMembership(token.get(), adminsBuffer, &member);
    peer.administrator = member || ::IsWellKnownSid(sid, WinLocalSystemSid);
    return peer;
  }

 private:
  bool Run(bool read, void* buffer, std::size_t count, DWORD& transferred) {
    transferred = 0;
    if (!handle_) return false;
    if (cancelled_) {
      ::SetLastError(ERROR_OPERATION_ABORTED);
      return false;
    }
    DWORD waitMs = INFINITE;
    if (hasDeadline_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        ::SetLastError(ERROR_TIMEOUT);
        return false;
      }
      waitMs = static_cast<DWORD>(left);
    }
    const DWORD ask = count > kMaxIoChunk ? kMaxIoChunk : static_cast<DWORD>(count);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_.get();
    ::ResetEvent(event_.get());
    const BOOL started = read ? ::ReadFile(handle_.get(), buffer, ask, nullptr, &overlapped)
                              : ::WriteFile(handle_.get(), buffer, ask, nullptr, &overlapped);
    // A cancel that came just before the call started did not reach it.
    if (!started && ::GetLastError() == ERROR_IO_PENDING && cancelled_) {
      ::CancelIoEx(handle_.get(), &overlapped);
      ::SetLastError(ERROR_IO_PENDING);
    }
    return CompleteOverlapped(handle_.get(), event_.get(), overlapped, started, waitMs, transferred);
  }

  std::mutex handleMutex_;  // Close against Cancel from another thread
  os::UniqueFile handle_;
  os::UniqueHandle event_;
  const bool serverSide_;
  std::chrono::steady_clock::time_point deadline_{};
  bool hasDeadline_ = false;
  std::atomic<bool> cancelled_{false};
};

class NamedPipeInstance final : public PipeServerInstance {
 public:
  NamedPipeInstance(os::UniqueFile handle, os::UniqueHandle event)
      : handle_(std::move(handle)), event_(std::move(event)) {}

  std::unique_ptr<PipeConnection> WaitForClient(os::OsError* error) override {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_.get();
    ::ResetEvent(event_.get());
    bool connected = false;
    if (::ConnectNamedPipe(handle_.get(), &overlapped)) {
      connected = true;
    } else {
      const DWORD code = ::GetLastError();
      // ERROR_NO_DATA: a client connected and already left; it is served like one that
      // leaves after connecting, and the instance is not lost.
      if (code == ERROR_PIPE_CONNECTED || code == ERROR_NO_DATA) {
        connected = true;
      } else if (code == ERROR_IO_PENDING) {
        DWORD ignored = 0;
        connected = ::GetOverlappedResult(handle_.get(), &overlapped, &ignored, TRUE) != 0;
      }
    }
    if (connected) return std::make_unique<OverlappedPipeConnection>(std::move(handle_), std::move(event_), true);
    if (error) *error = os::CaptureError("ConnectNamedPipe");
    return nullptr;
  }

 private:
  os::UniqueFile handle_;
  os::UniqueHandle event_;
};

}  // namespace

std::unique_ptr<PipeServerInstance> CreatePipeInstance(const std::string& pipeName, const PipeCreateOptions& options,
                                                       os::OsError* error) {
  // The descriptor is built anew for each instance and freed right after creation.
  os::UniqueLocalMem descriptor;
  if (options.useSecurityDescriptor) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(os::Utf8ToWide(kPipeSddl).c_str(), SDDL_REVISION_1,
                                                                &sd, nullptr))
      descriptor.reset(sd);
  }
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor.get();
  attributes.bInheritHandle = FALSE;

  os::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) {
    if (error) *error = os::CaptureError("CreateEventW");
    return nullptr;
  }
  const DWORD openMode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (options.firstInstance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  os::UniqueFile handle(::CreateNamedPipeW(
      os::Utf8ToWide(pipeName).c_str(), openMode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
      kBufferBytes, kBufferBytes, 0, descriptor ? &attributes : nullptr));
  if (!handle) {
    if (error) *error = os::CaptureError("CreateNamedPipeW");
    return nullptr;
  }
  descriptor.reset();
  return std::make_unique<NamedPipeInstance>(std::move(handle), std::move(event));
}

namespace {

// Only SYSTEM or an administrator can make Administrators the owner of the pipe it creates;
// the server's own process token says whether it runs as this user.
void JudgeServer(HANDLE pipe, ULONG serverPid, ClientOpenResult& result) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) == ERROR_SUCCESS) {
    os::UniqueLocalMem keep(descriptor);
    result.serverIsAdministrator = owner && (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                                             ::IsWellKnownSid(owner, WinLocalSystemSid));
  }
  if (serverPid == 0) return;
  os::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverPid));
  HANDLE raw = nullptr;
  if (!process || !::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return;
  os::UniqueHandle token(raw);
  std::vector<BYTE> theirs = TokenUserOf(token.get());
  std::vector<BYTE> mine = OwnUser();
  PSID theirSid = SidIn(theirs);
  PSID mySid = SidIn(mine);
  if (!theirSid || !mySid) return;
  result.serverIsThisUser = ::EqualSid(theirSid, mySid) != 0;
  if (::IsWellKnownSid(theirSid, WinLocalSystemSid)) result.serverIsAdministrator = true;
}

}  // namespace

ClientOpenResult OpenPipeClient(const std::string& pipeName, unsigned long waitMs) {
  ClientOpenResult result;
  const std::wstring name = os::Utf8ToWide(pipeName);
  const ULONGLONG deadline = ::GetTickCount64() + waitMs;
  os::UniqueFile handle;
  for (;;) {
    // A free instance is taken at once; only a busy name is waited for.
    // Read and write data and set the read mode; GENERIC_WRITE would also ask for the
    // instance-creation right, which the pipe grants to nobody but SYSTEM.
    // Identification level: whoever serves the name can learn who calls, never act as the caller.
    handle.reset(::CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                               OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
                                   SECURITY_IDENTIFICATION,
                               nullptr));
    if (handle) break;
    const DWORD code = ::GetLastError();
    if (code != ERROR_PIPE_BUSY && code != ERROR_FILE_NOT_FOUND) {
      result.failedAt = ClientOpenStage::Open;
      result.errorCode = code;
      return result;
    }
    const ULONGLONG now = ::GetTickCount64();
    // 0 would mean the pipe's default wait; a spent budget still gets one short look.
    const DWORD left = now >= deadline ? 1 : static_cast<DWORD>(deadline - now);
    if (!::WaitNamedPipeW(name.c_str(), left)) {
      result.failedAt = ClientOpenStage::Wait;
      result.errorCode = ::GetLastError();
      return result;
    }
    if (::GetTickCount64() >= deadline + 1000) {
      result.failedAt = ClientOpenStage::Wait;
      result.errorCode = ERROR_SEM_TIMEOUT;
      return result;
    }
  }
  DWORD mode = PIPE_READMODE_BYTE;
  ::SetNamedPipeHandleState(handle.get(), &mode, nullptr, nullptr);
  ULONG serverPid = 0;
  if (::GetNamedPipeServerProcessId(handle.get(), &serverPid)) result.serverProcessId = serverPid;
  JudgeServer(handle.get(), serverPid, result);
  os::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) {
    result.failedAt = ClientOpenStage::Open;
    result.errorCode = ::GetLastError();
    return result;
  }
  result.connection = std::make_unique<OverlappedPipeConnection>(std::move(handle), std::move(event), false);
  return result;
}

unsigned long PipeServerProcessId(const std::string& pipeName) {
  os::UniqueFile handle(::CreateFileW(os::Utf8ToWide(pipeName).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  ULONG pid = 0;
  if (!handle || !::GetNamedPipeServerProcessId(handle.get(), &pid)) return 0;
  return pid;
}

void WakePipeServer(const std::string& pipeName) {
  auto opened = OpenPipeClient(pipeName, 1000);
  if (opened.connection) opened.connection->Close();
}

}  // namespace corvane::ipc
