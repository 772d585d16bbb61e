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

class PipeHandleConnection final : public PipeConnection {
 public:
  PipeHandleConnection(os::UniqueFile handle, bool serverSide)
      : handle_(std::move(handle)), serverSide_(serverSide) {}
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

  void Close() override {
    if (!handle_) return;
    if (serverSide_) ::DisconnectNamedPipe(handle_.get());
    handle_.reset();
  }

 private:
  os::UniqueFile handle_;
  bool serverSide_;
};

class NamedPipeInstance final : public PipeServerInstance {
 public:
  explicit NamedPipeInstance(os::UniqueFile handle) : handle_(std::move(handle)) {}

  std::unique_ptr<PipeConnection> WaitForClient(os::OsError* error) override {
    if (::ConnectNamedPipe(handle_.get(), nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED)
      return std::make_unique<PipeHandleConnection>(std::move(handle_), true);
    if (error) *error = os::CaptureError("ConnectNamedPipe");
    return nullptr;
  }

 private:
  os::UniqueFile handle_;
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

  os::UniqueFile handle(::CreateNamedPipeW(
      os::Utf8ToWide(pipeName).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
      kBufferBytes, kBufferBytes, 0, descriptor ? &attributes : nullptr));
  if (!handle) {
    if (error) *error = os::CaptureError("CreateNamedPipeW");
    return nullptr;
  }
  descriptor.reset();
  return std::make_unique<NamedPipeInstance>(std::move(handle));
}

ClientOpenResult OpenPipeClient(const std::string& pipeName, unsigned long waitMs) {
  ClientOpenResult result;
  const std::wstring name = os::Utf8ToWide(pipeName);
  if (!::WaitNamedPipeW(name.c_str(), waitMs)) {
    result.failedAt = ClientOpenStage::Wait;
    result.errorCode = ::GetLastError();
    return result;
  }
  // Read and write data and set the read mode; GENERIC_WRITE would also ask for the
  // instance-creation right, which the pipe grants to nobody but SYSTEM.
  os::UniqueFile handle(::CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, 0,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) {
    result.failedAt = ClientOpenStage::Open;
    result.errorCode = ::GetLastError();
    return result;
  }
  DWORD mode = PIPE_READMODE_BYTE;
  ::SetNamedPipeHandleState(handle.get(), &mode, nullptr, nullptr);
  result.connection = std::make_unique<PipeHandleConnection>(std::move(handle), false);
  return result;
}

void WakePipeServer(const std::string& pipeName) {
  auto opened = OpenPipeClient(pipeName, 1000);
  if (opened.connection) opened.connection->Close();
}

}  // namespace corvane::ipc
