// Stand-in transport: a Unix domain socket per pipe name.
// While a connection is served the socket file stays but nobody listens, so clients wait
// (like waiting for a busy pipe instance); when no instance exists the file is gone and
// clients fail at once (like a pipe name that does not exist).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/os/fd_posix.h"
#include "core/os/folders.h"
#include "ipc/pipe_transport.h"

namespace corvane::ipc {

const char kPipeSddl[] = "O:BAG:BAD:(D;;GA;;;NU)(A;;GA;;;SY)(A;;0x12019b;;;BU)(A;;0x12019b;;;AU)";

namespace {

std::filesystem::path SocketPath(const std::string& pipeName) {
  const auto slash = pipeName.find_last_of('\\');
  const std::string base = slash == std::string::npos ? pipeName : pipeName.substr(slash + 1);
  auto dir = os::GetEnv("CORVANE_PIPE_DIR");
  return std::filesystem::path(dir && !dir->empty() ? *dir : "/run/corvane") / base;
}

bool FillAddress(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// 0 when connected, otherwise errno of the failed step.
int TryConnect(const std::filesystem::path& path, os::UniqueFd& out) {
  sockaddr_un address;
  if (!FillAddress(path, address)) return errno;
  os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return errno;
  out = std::move(fd);
  return 0;
}

class SocketConnection final : public PipeConnection {
 public:
  SocketConnection(os::UniqueFd fd, std::filesystem::path unlinkOnClose)
      : fd_(std::move(fd)), unlinkOnClose_(std::move(unlinkOnClose)) {}
  ~SocketConnection() override { Close(); }

  bool ReadSome(void* buffer, std::size_t count, std::size_t& got) override {
    got = 0;
    if (!fd_) return false;
    ssize_t n;
    do n = ::recv(fd_.get(), buffer, count, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    got = static_cast<std::size_t>(n);
    return true;
  }

  bool WriteSome(const void* buffer, std::size_t count, std::size_t& written) override {
    written = 0;
    if (!fd_) return false;
    ssize_t n;
    do n = ::send(fd_.get(), buffer, count, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    written = static_cast<std::size_t>(n);
    return true;
  }

  bool Flush() override { return fd_.valid(); }

  void Close() override {
    fd_.reset();
    if (!unlinkOnClose_.empty()) {
      std::error_code ec;
      std::filesystem::remove(unlinkOnClose_, ec);
      unlinkOnClose_.clear();
    }
  }

 private:
  os::UniqueFd fd_;
  std::filesystem::path unlinkOnClose_;
};

class SocketInstance final : public PipeServerInstance {
 public:
  SocketInstance(os::UniqueFd listener, std::filesystem::path path)
      : listener_(std::move(listener)), path_(std::move(path)) {}
  ~SocketInstance() override {
    if (listener_) {
      listener_.reset();
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }

  std::unique_ptr<PipeConnection> WaitForClient(os::OsError* error) override {
    int fd;
    do fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (error) *error = os::CaptureError("accept");
      return nullptr;
    }
    // One client per instance: stop listening, keep the name until the connection ends.
    listener_.reset();
    return std::make_unique<SocketConnection>(os::UniqueFd(fd), std::move(path_));
  }

 private:
  os::UniqueFd listener_;
  std::filesystem::path path_;
};

}  // namespace

std::unique_ptr<PipeServerInstance> CreatePipeInstance(const std::string& pipeName, const PipeCreateOptions& options,
                                                       os::OsError* error) {
  const auto path = SocketPath(pipeName);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);

  // First-instance rule: a live server owning the name is never replaced.
  os::UniqueFd probe;
  if (TryConnect(path, probe) == 0) {
    errno = EADDRINUSE;
    if (error) *error = os::CaptureError("bind");
    return nullptr;
  }
  std::filesystem::remove(path, ec);  // a stale name left by a server that died

  sockaddr_un address;
  if (!FillAddress(path, address)) {
    if (error) *error = os::CaptureError("bind");
    return nullptr;
  }
  os::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) {
    if (error) *error = os::CaptureError("socket");
    return nullptr;
  }
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (error) *error = os::CaptureError("bind");
    return nullptr;
  }
  // Users may connect and talk, nobody else may replace the name (the folder is the owner's).
  ::chmod(path.c_str(), options.useSecurityDescriptor ? 0666 : 0600);
  if (::listen(listener.get(), 16) != 0) {
    if (error) *error = os::CaptureError("listen");
    std::filesystem::remove(path, ec);
    return nullptr;
  }
  return std::make_unique<SocketInstance>(std::move(listener), path);
}

ClientOpenResult OpenPipeClient(const std::string& pipeName, unsigned long waitMs) {
  const auto path = SocketPath(pipeName);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  ClientOpenResult result;
  for (;;) {
    os::UniqueFd fd;
    const int err = TryConnect(path, fd);
    if (err == 0) {
      result.connection = std::make_unique<SocketConnection>(std::move(fd), std::filesystem::path());
      return result;
    }
    // A name without a listener is a busy instance: wait for the next one, within the limit.
    if (err != ECONNREFUSED || std::chrono::steady_clock::now() >= deadline) {
      result.failedAt = ClientOpenStage::Wait;
      result.errorCode = static_cast<unsigned long>(err);
      errno = err;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void WakePipeServer(const std::string& pipeName) {
  auto opened = OpenPipeClient(pipeName, 1000);
  if (opened.connection) opened.connection->Close();
}

}  // namespace corvane::ipc
