// Stand-in transport: a Unix domain socket per pipe name.
// The instances of one name in this process share one listening socket whose queue holds
// a single pending connection, and every instance accepts exactly one client. A client
// that finds the queue taken (all instances busy) or the name without a listener waits for
// a free instance, like a waiting pipe client; when no instance exists the file is gone and
// clients fail at once, like a pipe name that does not exist. A serving process also holds a
// lock on "<name>.lock" beside the socket: a socket file that refuses connections while
// nobody holds the lock was left by a server that died, and clients fail at once there too.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include "core/os/fd_posix.h"
#include "core/os/folders.h"
#include "ipc/pipe_transport.h"

namespace corvane::ipc {

const char kPipeSddl[] = "O:BAG:BAD:(D;;GA;;;NU)(A;;GA;;;SY)(A;;0x12019b;;;BU)(A;;0x12019b;;;AU)";

namespace {

using Clock = std::chrono::steady_clock;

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

// 0 when connected (the socket is blocking again), otherwise errno of the failed step.
// EAGAIN: the listener's one-connection queue is taken; ECONNREFUSED: nobody listens.
int TryConnect(const std::filesystem::path& path, os::UniqueFd& out) {
  sockaddr_un address;
  if (!FillAddress(path, address)) return errno;
  os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return errno;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return errno;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  out = std::move(fd);
  return 0;
}

std::filesystem::path LockPath(const std::filesystem::path& socketPath) {
  std::filesystem::path lock = socketPath;
  lock += ".lock";
  return lock;
}

// True when a live process holds the name's lock (it serves the name, maybe between instances).
bool NameIsServed(const std::filesystem::path& socketPath) {
  os::UniqueFd fd(::open(LockPath(socketPath).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

// The listening socket shared by the waiting instances of one name.
struct Listener {
  os::UniqueFd fd;
};

// One name served by this process: the socket file stays while any instance or served
// connection of it exists, so clients wait instead of failing.
struct Name {
  Name(std::filesystem::path p, os::UniqueFd l) : path(std::move(p)), lock(std::move(l)) {}
  ~Name() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::filesystem::remove(LockPath(path), ec);
  }
  std::filesystem::path path;
  os::UniqueFd lock;  // held while this process serves the name
  std::weak_ptr<Listener> listener;  // guarded by NamesMutex()
  // Clients that reached the listener after its last waiting instance had its own client:
  // they wait here for the next instance (guarded by NamesMutex()).
  std::vector<os::UniqueFd> early;
};

std::mutex& NamesMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, std::weak_ptr<Name>>& Names() {
  static std::map<std::string, std::weak_ptr<Name>> names;
  return names;
}

std::string AccountName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
  return "uid " + std::to_string(uid);
}

class SocketConnection final : public PipeConnection {
 public:
  SocketConnection(os::UniqueFd fd, std::shared_ptr<Name> name) : fd_(std::move(fd)), name_(std::move(name)) {}
  ~SocketConnection() override { Close(); }

  bool ReadSome(void* buffer, std::size_t count, std::size_t& got) override {
    got = 0;
    if (!fd_ || !WaitFor(POLLIN)) return false;
    ssize_t n;
    do n = ::recv(fd_.get(), buffer, count, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    got = static_cast<std::size_t>(n);
    return true;
  }

  bool WriteSome(const void* buffer, std::size_t count, std::size_t& written) override {
    written = 0;
    for (;;) {
      if (!fd_ || !WaitFor(POLLOUT)) return false;
      ssize_t n;
      do n = ::send(fd_.get(), buffer, count, MSG_NOSIGNAL | MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
      if (n < 0 && errno == EAGAIN) continue;  // the buffer filled meanwhile: wait again
      if (n < 0) return false;
      written = static_cast<std::size_t>(n);
      return true;
    }
  }

  // What was sent stays readable after the close.
  bool Flush() override { return fd_.valid(); }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(fdMutex_);
      fd_.reset();
    }
    if (name_) {
      std::lock_guard<std::mutex> lock(NamesMutex());
      name_.reset();
    }
  }

  void SetDeadline(Clock::time_point deadline) override { deadline_ = deadline; }

  void Cancel() override {
    cancelled_ = true;
    std::lock_guard<std::mutex> lock(fdMutex_);
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
  }

  PeerIdentity Peer() override {
    PeerIdentity peer;
    ucred cred{};
    socklen_t size = sizeof cred;
    if (!fd_ || ::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return peer;
    peer.known = true;
    peer.processId = static_cast<unsigned long>(cred.pid);
    peer.user = "uid:" + std::to_string(cred.uid);
    peer.accountName = AccountName(cred.uid);
    peer.administrator = cred.uid == 0;
    return peer;
  }

 private:
  // Waits until the socket is ready for `events` (or the peer's end), until the deadline if
  // one is set.
  bool WaitFor(short events) {
    for (;;) {
      if (cancelled_) {
        errno = ECANCELED;
        return false;
      }
      int waitMs = 60000;
      if (deadline_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) {
          errno = ETIMEDOUT;
          return false;
        }
        if (left < waitMs) waitMs = static_cast<int>(left);
      }
      pollfd p{fd_.get(), events, 0};
      const int r = ::poll(&p, 1, waitMs);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  std::mutex fdMutex_;  // Close against Cancel from another thread
  os::UniqueFd fd_;
  std::shared_ptr<Name> name_;
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> cancelled_{false};
};

class SocketInstance final : public PipeServerInstance {
 public:
  SocketInstance(std::shared_ptr<Listener> listener, std::shared_ptr<Name> name)
      : listener_(std::move(listener)), name_(std::move(name)) {}

  std::unique_ptr<PipeConnection> WaitForClient(os::OsError* error) override {
    {
      std::lock_guard<std::mutex> lock(NamesMutex());
      if (!listener_) {
        errno = EBADF;
        if (error) *error = os::CaptureError("accept");
        return nullptr;
      }
      if (!name_->early.empty()) {
        os::UniqueFd fd = std::move(name_->early.front());
        name_->early.erase(name_->early.begin());
        ReleaseListener();
        return std::make_unique<SocketConnection>(std::move(fd), std::move(name_));
      }
    }
    int fd;
    do fd = ::accept4(listener_->fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (error) *error = os::CaptureError("accept");
      return nullptr;
    }
    // This instance has its client; the name stays until the connection ends.
    {
      std::lock_guard<std::mutex> lock(NamesMutex());
      ReleaseListener();
    }
    return std::make_unique<SocketConnection>(os::UniqueFd(fd), std::move(name_));
  }

  ~SocketInstance() override {
    std::lock_guard<std::mutex> lock(NamesMutex());
    if (listener_) ReleaseListener();
    name_.reset();
  }

 private:
  // Under NamesMutex(). The last waiting instance closes the listener; a client that got
  // into its queue meanwhile is kept for the next instance instead of being reset. Shutting
  // the listener down first refuses new clients (they wait and retry), so none can slip into
  // the queue between the last look at it and the close.
  void ReleaseListener() {
    if (listener_.use_count() == 1) {
      const int fd = listener_->fd.get();
      ::shutdown(fd, SHUT_RD);
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      for (;;) {
        int client;
        do client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        while (client < 0 && errno == EINTR);
        if (client < 0) break;
        name_->early.emplace_back(client);
      }
    }
    listener_.reset();
  }

  std::shared_ptr<Listener> listener_;
  std::shared_ptr<Name> name_;
};

// A new listening socket on `path` (the caller has made sure nobody else listens there).
// It is bound under a temporary name and renamed over the path, so the name never
// disappears for a client while a served connection keeps it.
std::shared_ptr<Listener> Listen(const std::filesystem::path& path, bool useSecurityDescriptor, os::OsError* error) {
  static std::atomic<unsigned> serial{0};
  std::filesystem::path staging = path;
  staging += ".new" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
  std::error_code ec;
  std::filesystem::remove(staging, ec);
  sockaddr_un address;
  if (!FillAddress(staging, address)) {
    if (error) *error = os::CaptureError("bind");
    return nullptr;
  }
  auto listener = std::make_shared<Listener>();
  listener->fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener->fd) {
    if (error) *error = os::CaptureError("socket");
    return nullptr;
  }
  if (::bind(listener->fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (error) *error = os::CaptureError("bind");
    return nullptr;
  }
  // Users may connect and talk, nobody else may replace the name (the folder is the owner's).
  ::chmod(staging.c_str(), useSecurityDescriptor ? 0666 : 0600);
  // A queue of one: a connection waits there only until an instance accepts it.
  if (::listen(listener->fd.get(), 0) != 0 || ::rename(staging.c_str(), path.c_str()) != 0) {
    if (error) *error = os::CaptureError("listen");
    std::filesystem::remove(staging, ec);
    return nullptr;
  }
  return listener;
}

}  // namespace

std::unique_ptr<PipeServerInstance> CreatePipeInstance(const std::string& pipeName, const PipeCreateOptions& options,
                                                       os::OsError* error) {
  const auto path = SocketPath(pipeName);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);

  std::lock_guard<std::mutex> lock(NamesMutex());
  auto& slot = Names()[path.string()];
  std::shared_ptr<Name> name = slot.lock();
  if (name) {
    // Another instance of a name this process already serves.
    if (options.firstInstance) {
      errno = EACCES;
      if (error) *error = os::CaptureError("bind");
      return nullptr;
    }
  } else {
    // A live server elsewhere owning the name is never joined nor replaced.
    os::UniqueFd probe;
    const int probed = TryConnect(path, probe);
    if (probed == 0 || probed == EAGAIN) {
      errno = EADDRINUSE;
      if (error) *error = os::CaptureError("bind");
      return nullptr;
    }
    // The lock says a live process serves the name; a holder elsewhere owns it.
    os::UniqueFd held(::open(LockPath(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!held) {
      if (error) *error = os::CaptureError("open");
      return nullptr;
    }
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
      errno = EADDRINUSE;
      if (error) *error = os::CaptureError("bind");
      return nullptr;
    }
    // Who serves the name, for a server that finds it taken and a client that cannot connect.
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(held.get(), 0) != 0 || ::pwrite(held.get(), pid.data(), pid.size(), 0) < 0) {
      // Only the log line of a server that finds the name taken would miss it.
    }
    name = std::make_shared<Name>(path, std::move(held));
    slot = name;
  }
  std::shared_ptr<Listener> listener = name->listener.lock();
  if (!listener) {
    listener = Listen(path, options.useSecurityDescriptor, error);
    if (!listener) return nullptr;
    name->listener = listener;
  }
  return std::make_unique<SocketInstance>(std::move(listener), std::move(name));
}

ClientOpenResult OpenPipeClient(const std::string& pipeName, unsigned long waitMs) {
  const auto path = SocketPath(pipeName);
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  ClientOpenResult result;
  for (;;) {
    os::UniqueFd fd;
    int err = TryConnect(path, fd);
    if (err == 0) {
      ucred peer{};
      socklen_t size = sizeof peer;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
        result.serverProcessId = static_cast<unsigned long>(peer.pid);
        result.serverIsAdministrator = peer.uid == 0;
        result.serverIsThisUser = peer.uid == ::geteuid();
      }
      result.connection = std::make_unique<SocketConnection>(std::move(fd), nullptr);
      return result;
    }
    // A name without a free instance: wait for one, within the limit. A refusal with nobody
    // holding the name's lock is a server that died: nothing will come.
    const bool busy = err == EAGAIN || (err == ECONNREFUSED && NameIsServed(path));
    if (busy && Clock::now() >= deadline) err = ETIMEDOUT;
    if (!busy || err == ETIMEDOUT) {
      result.failedAt = ClientOpenStage::Wait;
      result.errorCode = static_cast<unsigned long>(err);
      errno = err;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

unsigned long PipeServerProcessId(const std::string& pipeName) {
  const auto path = SocketPath(pipeName);
  os::UniqueFd fd;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (TryConnect(path, fd) == 0 && ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
    return static_cast<unsigned long>(peer.pid);
  // A holder that accepts nobody: the process id it wrote beside its lock.
  if (!NameIsServed(path)) return 0;
  os::UniqueFd lock(::open(LockPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  char text[32] = {};
  if (!lock || ::read(lock.get(), text, sizeof text - 1) <= 0) return 0;
  return std::strtoul(text, nullptr, 10);
}

void WakePipeServer(const std::string& pipeName) {
  auto opened = OpenPipeClient(pipeName, 1000);
  if (opened.connection) opened.connection->Close();
}

}  // namespace corvane::ipc
