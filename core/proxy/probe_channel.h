#pragma once
// The delay probe's connection: TCP to a loopback port, optionally TLS on top, every
// operation bounded by a deadline.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace corvane::probe {

using Deadline = std::chrono::steady_clock::time_point;

class Channel {
 public:
  virtual ~Channel() = default;
  // Every byte, before the deadline.
  virtual bool SendAll(const char* data, std::size_t size, Deadline deadline) = 0;
  // Some bytes before the deadline; 0 at end of stream, on failure and on time-out.
  virtual std::size_t Recv(char* buffer, std::size_t size, Deadline deadline) = 0;
  // TLS client handshake for `host` (server name and certificate check against the
  // system's trusted roots); afterwards SendAll and Recv carry TLS records.
  virtual bool StartTls(const std::string& host, Deadline deadline) = 0;
};

// TCP connection to 127.0.0.1:port, or nothing.
std::unique_ptr<Channel> ConnectLoopback(unsigned short port, Deadline deadline);

}  // namespace corvane::probe
