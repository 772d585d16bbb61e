#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

#include "core/os/fd_posix.h"
#include "core/proxy/probe_channel.h"

namespace corvane::probe {

namespace {

// The milliseconds left become poll's time-out. Once the deadline has passed this is 0, so poll
// returns at once. The value is capped at 2^30 so the cast to int cannot overflow. For example,
// 1500.7 ms left gives 1500.
int RemainingMs(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits until the socket is ready for `events` or the deadline passes.
bool WaitFor(int fd, short events, Deadline deadline) {
  // An interrupted poll (EINTR) retries with the time recomputed, so signals never stretch the
  // deadline. Any ready event, including an error or hang-up, returns true, and the send or recv
  // that follows reports the failure.
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A TLS write to a peer that has gone raises SIGPIPE; it is held back on this thread.
class SigpipeHold {
 public:
  // This records whether SIGPIPE was already pending before it is blocked. The destructor then
  // consumes only a SIGPIPE raised inside this scope and leaves an earlier one in place.
  SigpipeHold() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigpending(&pending_);
    wasPending_ = sigismember(&pending_, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeHold() {
    sigset_t now;
    sigpending(&now);
    // A SIGPIPE raised while it is blocked stays pending. A zero-time sigtimedwait removes it from
    // the pending set; restoring the old mask without this would deliver it.
    if (!wasPending_ && sigismember(&now, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t old_{};
  sigset_t pending_{};
  bool wasPending_ = false;
};

// The fd is owned here. ctx_ and ssl_ stay null until StartTls, and a non-null ssl_ is what
// switches SendAll and Recv over to TLS.
class SocketChannel : public Channel {
 public:
  explicit SocketChannel(os::UniqueFd fd) : fd_(std::move(fd)) {}
  ~SocketChannel() override {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  bool SendAll(const char* data, std::size_t size, Deadline deadline) override {
    while (size > 0) {
      std::size_t sent = 0;
      if (ssl_) {
        SigpipeHold hold;
        // Each write is capped at 1 MiB so the size fits SSL_write's int. Partial writes advance
        // data and size until everything has gone.
        const int n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        if (n <= 0) {
          // When the write does not complete, the same write is retried after waiting in the
          // direction OpenSSL asks for. Any other error ends SendAll with false.
          if (!WaitTls(n, deadline)) return false;
          continue;
        }
        sent = static_cast<std::size_t>(n);
      } else {
        // MSG_NOSIGNAL keeps a plain send from raising SIGPIPE, so this path needs no SigpipeHold.
        const ssize_t n = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFor(fd_.get(), POLLOUT, deadline)) return false;
          continue;
        }
        sent = static_cast<std::size_t>(n);
      }
      data += sent;
      size -= sent;
    }
    return true;
  }

  std::size_t Recv(char* buffer, std::size_t size, Deadline deadline) override {
    for (;;) {
      if (ssl_) {
        // A result of 0 or less, including a TLS close, goes to WaitTls. WaitTls fails on anything
        // except want-read or want-write, so Recv returns 0 just as it does at a raw end of
        // stream.
        const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        if (n > 0) return static_cast<std::size_t>(n);
        if (!WaitTls(n, deadline)) return 0;
        continue;
      }
      const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFor(fd_.get(), POLLIN, deadline)) return 0;
    }
  }

  bool StartTls(const std::string& host, Deadline deadline) override {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return false;
    // The handshake requires at least TLS 1.2 and checks the peer's chain against the default
    // trust locations. With SSL_VERIFY_PEER, SSL_connect fails when that check fails.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (SSL_CTX_set_default_verify_paths(ctx_) != 1) return false;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_.get()) != 1) return false;
    in6_addr address6;
    in_addr address4;
    const bool literal = ::inet_pton(AF_INET, host.c_str(), &address4) == 1 ||
                         ::inet_pton(AF_INET6, host.c_str(), &address6) == 1;
    if (literal) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1) return false;
    } else {
      if (SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1 || SSL_set1_host(ssl_, host.c_str()) != 1) return false;
    }
    // On a non-blocking socket, SSL_connect stops each time it needs I/O. Each pass waits and then
    // resumes the handshake under a new SigpipeHold.
    for (;;) {
      SigpipeHold hold;
      const int rc = SSL_connect(ssl_);
      if (rc == 1) return true;
      if (!WaitTls(rc, deadline)) return false;
    }
  }

 private:
  // After a TLS call that did not complete: waits when it only needs the socket, else fails.
  bool WaitTls(int rc, Deadline deadline) {
    // The error code has to be read before ERR_clear_error. Clearing the queue keeps stale entries
    // from skewing the next SSL_get_error on this thread.
    const int error = SSL_get_error(ssl_, rc);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ) return WaitFor(fd_.get(), POLLIN, deadline);
    if (error == SSL_ERROR_WANT_WRITE) return WaitFor(fd_.get(), POLLOUT, deadline);
    return false;
  }

  os::UniqueFd fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace

std::unique_ptr<Channel> ConnectLoopback(unsigned short port, Deadline deadline) {
  // SOCK_NONBLOCK makes connect return EINPROGRESS so the deadline applies. SOCK_CLOEXEC keeps the
  // fd out of child processes.
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Writability only means the connect finished. SO_ERROR tells whether it succeeded (0) or why
    // it failed, for example ECONNREFUSED when nothing listens on the port.
    if (errno != EINPROGRESS || !WaitFor(fd.get(), POLLOUT, deadline)) return nullptr;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return nullptr;
  }
  return std::make_unique<SocketChannel>(std::move(fd));
}

}  // namespace corvane::probe
