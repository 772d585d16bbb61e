#pragma once
// A small loopback HTTP server for the proxy tests: answers every request with a fixed
// status and body (headers only for HEAD), or holds each connection without a word.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/standins/standin_os.h"

namespace corvane::testing {

class TestHttpServer {
 public:
  enum class Mode { kAnswer, kSilent };
  // Answers come after answerDelayMs, so a probe through the loopback measures whole milliseconds.
  explicit TestHttpServer(Mode mode = Mode::kAnswer, std::size_t bodyBytes = 3000, int answerDelayMs = 5);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  int requests() const { return requests_.load(); }
  std::string lastRequest() const;
  // The full response a GET receives.
  std::string ResponseFor(const std::string& method) const;

 private:
  void AcceptLoop();
  void Serve(standin::Socket client);

  Mode mode_;
  std::size_t bodyBytes_;
  int answerDelayMs_;
  standin::Socket listener_ = standin::kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::string lastRequest_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

// GET path from 127.0.0.1:httpPort through the SOCKS5 inbound on socksPort (CONNECT by
// address); the whole response, empty on failure. `sent` receives the request's size.
std::string FetchThroughSocks(int socksPort, int httpPort, const std::string& path, std::size_t& sent);

// The same GET through an HTTP proxy on proxyPort (CONNECT, then the request in origin form).
std::string FetchThroughHttpProxy(int proxyPort, int httpPort, const std::string& path);

}  // namespace corvane::testing
