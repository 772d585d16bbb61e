/*
 * Implements the same Channel on Windows with Winsock and Schannel. Every SocketChannel does its
 * own WSAStartup and WSACleanup. Connect makes a non-blocking socket, and SendRaw and RecvRaw wait
 * on select when it would block. StartTls acquires credentials, then Handshake exchanges tokens
 * through InitializeSecurityContextW until the context is ready, and the record sizes are queried.
 * After that, SendAll encrypts whole records and Recv decrypts from incoming_ into plain_.
 * Handshake and Recv share incoming_ as the buffer of ciphertext received but not yet consumed.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <vector>

#include "core/os/text_win.h"
#include "core/proxy/probe_channel.h"

namespace corvane::probe {

namespace {

long RemainingMs(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<long>(std::min<long long>(left.count(), 1 << 30));
}

// Waits until the socket can be read (or written) or the deadline passes.
bool WaitFor(SOCKET s, bool write, Deadline deadline) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(s, &failed);
  const long ms = RemainingMs(deadline);
  // The remaining time is split into seconds and microseconds; 2500 ms gives {2, 500000}. Winsock
  // ignores select's first argument.
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  const int rc = ::select(0, write ? nullptr : &set, write ? &set : nullptr, &failed, &limit);
  // A failed non-blocking connect shows up only in the exception set. The result is therefore true
  // only when the socket is in the read or write set; a time-out, an error or an exception alone
  // gives false.
  return rc > 0 && FD_ISSET(s, &set);
}

class SocketChannel : public Channel {
 public:
  // started_ records whether WSAStartup succeeded. This lets the destructor make exactly one
  // matching WSACleanup, and Connect refuses to run without it.
  SocketChannel() {
    WSADATA data;
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~SocketChannel() override {
    // Each release is guarded by its flag, so only handles actually obtained are freed. Winsock is
    // cleaned up last.
    if (haveContext_) ::DeleteSecurityContext(&context_);
    if (haveCredentials_) ::FreeCredentialsHandle(&credentials_);
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    if (started_) ::WSACleanup();
  }
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  bool Connect(unsigned short port, Deadline deadline) {
    if (!started_) return false;
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) return false;
    u_long nonBlocking = 1;
    // Non-blocking mode makes connect, send and recv return WSAEWOULDBLOCK instead of blocking
    // past the deadline.
    if (::ioctlsocket(socket_, FIONBIO, &nonBlocking) != 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (::WSAGetLastError() != WSAEWOULDBLOCK || !WaitFor(socket_, true, deadline)) return false;
    int error = 0;
    int size = sizeof error;
    return ::getsockopt(socket_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 && error == 0;
  }

  bool SendAll(const char* data, std::size_t size, Deadline deadline) override {
    if (!tls_) return SendRaw(data, size, deadline);
    while (size > 0) {
      // Each record carries at most cbMaximumMessage bytes of plaintext. The plaintext is placed
      // after room for the header, with room for the trailer after it, and EncryptMessage encrypts
      // it in place. If cbMaximumMessage were 16384, 20000 bytes would go out as 16384 and then
      // 3616.
      const std::size_t piece = std::min<std::size_t>(size, sizes_.cbMaximumMessage);
      std::vector<char> message(sizes_.cbHeader + piece + sizes_.cbTrailer);
      std::copy(data, data + piece, message.begin() + sizes_.cbHeader);
      SecBuffer buffers[4] = {};
      buffers[0] = {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, message.data()};
      buffers[1] = {static_cast<unsigned long>(piece), SECBUFFER_DATA, message.data() + sizes_.cbHeader};
      buffers[2] = {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, message.data() + sizes_.cbHeader + piece};
      buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
      if (::EncryptMessage(&context_, 0, &description, 0) != SEC_E_OK) return false;
      // The length sent is the sum of the three buffer sizes as EncryptMessage leaves them.
      const std::size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
      if (!SendRaw(message.data(), total, deadline)) return false;
      data += piece;
      size -= piece;
    }
    return true;
  }

  std::size_t Recv(char* buffer, std::size_t size, Deadline deadline) override {
    if (!tls_) return RecvRaw(buffer, size, deadline);
    // Decrypted bytes already held are handed out first. Only an empty plain_ leads to decrypting
    // or reading.
    while (plain_.empty()) {
      if (ended_) return 0;
      if (!incoming_.empty()) {
        SecBuffer buffers[4] = {};
        // DecryptMessage works in place in incoming_ and fills in the other buffers, whose data
        // pointers point into incoming_. Those bytes are copied out before incoming_ is replaced.
        buffers[0] = {static_cast<unsigned long>(incoming_.size()), SECBUFFER_DATA, incoming_.data()};
        SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = ::DecryptMessage(&context_, &description, 0, nullptr);
        if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE || status == SEC_I_CONTEXT_EXPIRED) {
          std::vector<char> extra;
          for (const SecBuffer& b : buffers) {
            if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
              const char* p = static_cast<const char*>(b.pvBuffer);
              plain_.insert(plain_.end(), p, p + b.cbBuffer);
            }
            // SECBUFFER_EXTRA holds the bytes after the record just decrypted. They become the new
            // incoming_, so nothing received is lost; without them incoming_ ends up empty.
            if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
              const char* p = static_cast<const char*>(b.pvBuffer);
              extra.assign(p, p + b.cbBuffer);
            }
          }
          incoming_ = std::move(extra);
          // Once the peer has closed the TLS session, the plaintext already collected is still
          // returned, and ended_ makes later calls return 0.
          if (status == SEC_I_CONTEXT_EXPIRED) ended_ = true;
          // A post-handshake message (TLS 1.3 session ticket) goes back through the handshake call.
          if (status == SEC_I_RENEGOTIATE && !Handshake(false, deadline)) return 0;
          continue;
        }
        // SEC_E_INCOMPLETE_MESSAGE means a record is only partly present, so more raw bytes are
        // read and the decrypt is retried. Any other failure status returns 0.
        if (status != SEC_E_INCOMPLETE_MESSAGE) return 0;
      }
      char chunk[16384];
      const std::size_t n = RecvRaw(chunk, sizeof chunk, deadline);
      if (n == 0) return 0;
      incoming_.insert(incoming_.end(), chunk, chunk + n);
    }
    // At most size bytes are copied out; the rest stays in plain_ for the next call.
    const std::size_t n = std::min(size, plain_.size());
    std::copy(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  bool StartTls(const std::string& host, Deadline deadline) override {
    SCHANNEL_CRED settings = {};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    // The system checks the server's certificate chain and name.
    settings.dwFlags = SCH_CRED_AUTO_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TimeStamp expiry;
    if (::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                    &settings, nullptr, nullptr, &credentials_, &expiry) != SEC_E_OK)
      return false;
    haveCredentials_ = true;
    try {
      // target_ is passed as the server name to every InitializeSecurityContextW call. An
      // exception from the conversion makes StartTls return false.
      target_ = os::Utf8ToWide(host);
    } catch (...) {
      return false;
    }
    if (!Handshake(true, deadline)) return false;
    // The sizes are queried only after the handshake. tls_ is set last, so SendAll and Recv stay
    // raw unless the whole setup succeeded.
    if (::QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK) return false;
    tls_ = true;
    return true;
  }

 private:
  // ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate each output token, which SendToken then frees
  // with FreeContextBuffer.
  static constexpr unsigned long kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                            ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                            ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR;

  // Sends a token the handshake call produced and frees it.
  bool SendToken(SecBuffer& token, Deadline deadline) {
    bool ok = true;
    if (token.cbBuffer > 0 && token.pvBuffer)
      ok = SendRaw(static_cast<const char*>(token.pvBuffer), token.cbBuffer, deadline);
    // The token is freed even when sending it failed, and pvBuffer is cleared so it is never freed
    // twice.
    if (token.pvBuffer) ::FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    return ok;
  }

  bool Handshake(bool first, Deadline deadline) {
    if (first) {
      SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outDescription{SECBUFFER_VERSION, 1, &out};
      unsigned long attributes = 0;
      // The first call has no context and no input. It must produce the opening token and return
      // SEC_I_CONTINUE_NEEDED; only then is haveContext_ set, so the destructor deletes only a
      // context that exists.
      const SECURITY_STATUS status =
          ::InitializeSecurityContextW(&credentials_, nullptr, &target_[0], kRequest, 0, 0, nullptr, 0, &context_,
                                       &outDescription, &attributes, nullptr);
      if (status != SEC_I_CONTINUE_NEEDED) {
        if (out.pvBuffer) ::FreeContextBuffer(out.pvBuffer);
        return false;
      }
      haveContext_ = true;
      if (!SendToken(out, deadline)) return false;
    }
    // After a post-handshake message the bytes at hand go in first.
    bool mustRead = first;
    for (;;) {
      // needMore_ survives between calls. It marks that the last attempt stopped on an incomplete
      // message.
      if (mustRead || needMore_) {
        char chunk[16384];
        const std::size_t n = RecvRaw(chunk, sizeof chunk, deadline);
        if (n == 0) return false;
        incoming_.insert(incoming_.end(), chunk, chunk + n);
        needMore_ = false;
      }
      // The empty second buffer comes back as SECBUFFER_EXTRA when input bytes at the end of
      // incoming_ were not consumed.
      SecBuffer in[2] = {};
      in[0] = {static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()};
      in[1] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc inDescription{SECBUFFER_VERSION, 2, in};
      SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outDescription{SECBUFFER_VERSION, 1, &out};
      unsigned long attributes = 0;
      const SECURITY_STATUS status = ::InitializeSecurityContextW(
          &credentials_, &context_, &target_[0], kRequest, 0, 0, &inDescription, 0, nullptr, &outDescription,
          &attributes, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        needMore_ = true;
        continue;
      }
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        if (out.pvBuffer) ::FreeContextBuffer(out.pvBuffer);
        return false;
      }
      if (!SendToken(out, deadline)) return false;
      // The extra bytes sit at the end of incoming_. With 500 bytes and 120 extra, the first 380
      // are dropped.
      if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
        incoming_.erase(incoming_.begin(), incoming_.end() - static_cast<std::ptrdiff_t>(in[1].cbBuffer));
      } else {
        incoming_.clear();
      }
      // On SEC_E_OK, any bytes left in incoming_ are records for Recv to decrypt. Otherwise,
      // leftover bytes are fed back in before anything more is read.
      if (status == SEC_E_OK) return true;
      mustRead = incoming_.empty();
    }
  }

  bool SendRaw(const char* data, std::size_t size, Deadline deadline) {
    while (size > 0) {
      // Each send is capped at 1 MiB to fit the int length. Short sends advance data until
      // everything has gone.
      const int n = ::send(socket_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
      if (n == SOCKET_ERROR) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK || !WaitFor(socket_, true, deadline)) return false;
        continue;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::size_t RecvRaw(char* buffer, std::size_t size, Deadline deadline) {
    for (;;) {
      const int n = ::recv(socket_, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return 0;
      // A return of 0 means the peer closed. WSAEWOULDBLOCK waits for readability, and any other
      // error ends the read with 0.
      if (::WSAGetLastError() != WSAEWOULDBLOCK || !WaitFor(socket_, false, deadline)) return 0;
    }
  }

  bool started_ = false;
  SOCKET socket_ = INVALID_SOCKET;
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool haveCredentials_ = false;
  bool haveContext_ = false;
  bool tls_ = false;
  bool ended_ = false;
  bool needMore_ = false;
  std::wstring target_;
  SecPkgContext_StreamSizes sizes_{};
  // incoming_ holds ciphertext received but not yet consumed, and plain_ holds decrypted bytes not
  // yet returned.
  std::vector<char> incoming_;
  std::vector<char> plain_;
};

}  // namespace

std::unique_ptr<Channel> ConnectLoopback(unsigned short port, Deadline deadline) {
  // When Connect fails, the channel's destructor closes the socket and cleans up Winsock before
  // null is returned.
  auto channel = std::make_unique<SocketChannel>();
  if (!channel->Connect(port, deadline)) return nullptr;
  return channel;
}

}  // namespace corvane::probe
