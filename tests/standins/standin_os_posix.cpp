#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/standins/standin_os.h"

namespace standin {

// Writing to a socket whose peer has closed then fails with an error instead of ending the
// process.
void NetInit() { ::signal(SIGPIPE, SIG_IGN); }

namespace {
addrinfo* Resolve(const std::string& host, int port, bool passive) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  // An empty host gives getaddrinfo a null node; with AI_PASSIVE that resolves to the wildcard
  // address. The caller must free the list.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &result) != 0) return nullptr;
  return result;
}
}  // namespace

// Takes the first resolved address that both binds and listens; port 0 lets the kernel choose one,
// which LocalPort then reports.
Socket ListenTcp(const std::string& host, int port) {
  addrinfo* list = Resolve(host, port, true);
  for (addrinfo* a = list; a; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) continue;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s, a->ai_addr, a->ai_addrlen) == 0 && ::listen(s, 64) == 0) {
      ::freeaddrinfo(list);
      return s;
    }
    ::close(s);
  }
  if (list) ::freeaddrinfo(list);
  return kNoSocket;
}

Socket AcceptTcp(Socket listener) {
  for (;;) {
    // A call interrupted by a signal, or a client that gave up before being accepted, is retried;
    // any other error returns kNoSocket.
    int s = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) return s;
    if (errno != EINTR && errno != ECONNABORTED) return kNoSocket;
  }
}

int LocalPort(Socket s) {
  sockaddr_storage address = {};
  socklen_t size = sizeof address;
  if (::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

Socket ConnectTcp(const std::string& host, int port) {
  addrinfo* list = Resolve(host, port, false);
  for (addrinfo* a = list; a; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) continue;
    if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
      ::freeaddrinfo(list);
      return s;
    }
    ::close(s);
  }
  if (list) ::freeaddrinfo(list);
  return kNoSocket;
}

// The connect runs non-blocking so poll can bound it by `ms`, then the socket is made blocking
// again for callers. Only literals are accepted: a host name returns kNoSocket without a lookup.
Socket ConnectTcpWithin(const std::string& address, int port, int ms) {
  sockaddr_storage remote = {};
  // Starts at the IPv4 size and grows only when the IPv6 parse succeeds.
  socklen_t length = sizeof(sockaddr_in);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&remote);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&remote);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    return kNoSocket;
  }
  const int s = ::socket(remote.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return kNoSocket;
  // Non-zero with EINPROGRESS is the normal start of a non-blocking connect; writability within
  // `ms` plus SO_ERROR of 0 means it completed.
  if (::connect(s, reinterpret_cast<sockaddr*>(&remote), length) != 0) {
    pollfd p = {s, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (errno != EINPROGRESS || ::poll(&p, 1, ms) != 1 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      ::close(s);
      return kNoSocket;
    }
  }
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
  return s;
}

void SetIoTimeout(Socket s, int ms) {
  // Example: 1500 ms becomes 1 s plus 500000 µs.
  timeval t = {ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

std::string LocalAddress(Socket s) {
  sockaddr_in local = {};
  socklen_t size = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  // An IPv6 socket yields an empty string.
  if (::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET) return "";
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return text;
}

std::size_t SendSome(Socket s, const char* data, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE even when NetInit was not called.
    const ssize_t n = ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Errors, including a timeout from SetIoTimeout, come back as 0, the same as a closed
    // connection.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

std::size_t RecvSome(Socket s, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(s), data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Same folding as SendSome: a receive timeout reads as end of stream.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

void ShutdownSend(Socket s) { ::shutdown(static_cast<int>(s), SHUT_WR); }
void CloseSocket(Socket s) {
  if (s != kNoSocket) ::close(static_cast<int>(s));
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::vector<std::string> Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::string ReceivedCommandLine() { return ""; }

// Builds the list from /proc; parentPid stays 0 on this platform.
std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    // Skips entries that are not wholly numeric, such as "self", and pid 0.
    if (!end || *end != '\0' || pid == 0) continue;
    char buffer[4096];
    const std::string link = std::string("/proc/") + entry->d_name + "/exe";
    // Processes whose executable link cannot be read, as for kernel threads or when permission is
    // denied, are left out. readlink does not terminate the text, so its length is used below.
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) continue;
    ProcessEntry p;
    p.pid = static_cast<std::uint32_t>(pid);
    p.imagePath.assign(buffer, static_cast<std::size_t>(n));
    const auto slash = p.imagePath.rfind('/');
    p.imageName = slash == std::string::npos ? p.imagePath : p.imagePath.substr(slash + 1);
    out.push_back(p);
  }
  ::closedir(dir);
  return out;
}

bool KillProcess(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0; }
// SIGSTOP cannot be caught or ignored, so the process halts until ResumeProcess sends SIGCONT.
bool SuspendProcess(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), SIGSTOP) == 0; }
void ResumeProcess(std::uint32_t pid) { ::kill(static_cast<pid_t>(pid), SIGCONT); }
std::uint32_t SelfPid() { return static_cast<std::uint32_t>(::getpid()); }

std::string WindowState() { return ""; }

std::string OpenTunDevice(const std::string& name, bool privateNamespace) {
  // Moves the calling thread, and processes it starts afterwards, into a fresh network namespace
  // before the device is made.
  if (privateNamespace && ::unshare(CLONE_NEWNET) != 0)
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("open /dev/net/tun: ") + std::strerror(errno);
  ifreq ifr = {};
  // IFF_NO_PI gives raw IP packets without the extra packet-information header.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // ifr was zeroed, so copying at most IFNAMSIZ-1 bytes leaves the name terminated; a longer name
  // is cut short.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const std::string error = std::string("TUNSETIFF ") + name + ": " + std::strerror(errno);
    ::close(fd);
    return error;
  }
  // The kernel removes the device when this descriptor is closed, which happens when the process
  // ends.
  return "";  // the descriptor stays open for the life of the process
}

}  // namespace standin
