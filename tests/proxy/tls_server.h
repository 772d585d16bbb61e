#pragma once
// A loopback HTTPS server with a certificate from a test CA made when it starts (stand-in
// target only; under Wine the probe's TLS is not exercised).
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace corvane::testing {

class TestTlsServer {
 public:
  // False where the test build has no TLS server.
  static bool Available();
  // Writes the CA certificate to caFile; the server's certificate names "localhost" and
  // 127.0.0.1.
  explicit TestTlsServer(const std::filesystem::path& caFile);
  ~TestTlsServer();
  TestTlsServer(const TestTlsServer&) = delete;
  TestTlsServer& operator=(const TestTlsServer&) = delete;

  int port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  struct State;
  std::unique_ptr<State> state_;
  int port_ = 0;
  std::atomic<int> requests_{0};
};

}  // namespace corvane::testing
