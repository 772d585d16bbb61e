#include <windows.h>
#include <sddl.h>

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

// The client's end: a blocking handle.
class PipeHandleConnection final : public PipeConnection {
 public:
  explicit PipeHandleConnection(os::UniqueFile handle) : handle_(std::move(handle)) {}
  ~PipeHandleConnection() override { Close(); }

  bool ReadSome(void* buffer, std::size_t count, std::size_t& got) override {
    got = 0;
    DWORD n = 0;
    const DWORD ask = count > kMaxIoChunk ? kMaxIoChunk : static_cast<DWORD>(count);
    if (!handle_ || !::ReadFile(handle_.get(), buffer, ask, &n, nullptr)) return false;
    got = n;
    return true;
  }

  bool WriteSome(const void* buffer, std::size_t count, std::size_t& written) override {
    written = 0;
    DWORD n = 0;
    const DWORD ask = count > kMaxIoChunk ? kMaxIoChunk : static_cast<DWORD>(count);
    if (!handle_ || !::WriteFile(handle_.get(), buffer, ask, &n, nullptr)) return false;
    written = n;
    return true;
  }

  bool Flush() override { return handle_ && ::FlushFileBuffers(handle_.get()); }
  void Close() override { handle_.reset(); }
  void SetReadDeadline(std::chrono::steady_clock::time_point) override {}

 private:
  os::UniqueFile handle_;
};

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

// The server's end: an overlapped handle, so a read can be given up at a deadline.
class ServerPipeConnection final : public PipeConnection {
 public:
  ServerPipeConnection(os::UniqueFile handle, os::UniqueHandle event)
      : handle_(std::move(handle)), event_(std::move(event)) {}
  ~ServerPipeConnection() override { Close(); }

  bool ReadSome(void* buffer, std::size_t count, std::size_t& got) override {
    got = 0;
    if (!handle_) return false;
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
    const BOOL started = ::ReadFile(handle_.get(), buffer, ask, nullptr, &overlapped);
    DWORD n = 0;
    if (!CompleteOverlapped(handle_.get(), event_.get(), overlapped, started, waitMs, n)) return false;
    got = n;
    return true;
  }

  bool WriteSome(const void* buffer, std::size_t count, std::size_t& written) override {
    written = 0;
    if (!handle_) return false;
    const DWORD ask = count > kMaxIoChunk ? kMaxIoChunk : static_cast<DWORD>(count);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_.get();
    ::ResetEvent(event_.get());
    const BOOL started = ::WriteFile(handle_.get(), buffer, ask, nullptr, &overlapped);
    DWORD n = 0;
    if (!CompleteOverlapped(handle_.get(), event_.get(), overlapped, started, INFINITE, n)) return false;
    written = n;
    return true;
  }

  bool Flush() override { return handle_ && ::FlushFileBuffers(handle_.get()); }

  void Close() override {
    if (!handle_) return;
    ::DisconnectNamedPipe(handle_.get());
    handle_.reset();
  }

  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) override {
    deadline_ = deadline;
    hasDeadline_ = true;
  }

 private:
  os::UniqueFile handle_;
  os::UniqueHandle event_;
  std::chrono::steady_clock::time_point deadline_{};
  bool hasDeadline_ = false;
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
    if (connected) return std::make_unique<ServerPipeConnection>(std::move(handle_), std::move(event_));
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
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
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
  result.connection = std::make_unique<PipeHandleConnection>(std::move(handle));
  return result;
}

void WakePipeServer(const std::string& pipeName) {
  auto opened = OpenPipeClient(pipeName, 1000);
  if (opened.connection) opened.connection->Close();
}

}  // namespace corvane::ipc
