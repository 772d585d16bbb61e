/*
 * Runs a loopback HTTP server on a port the OS picks and gives tests two proxy clients. The
 * constructor starts an accept thread, and each accepted connection is served on its own thread.
 * Serve reads the request head, records it, then either answers by method or, in silent mode,
 * holds the connection until the server is destroyed. The destructor sets stop_, wakes the blocked
 * accept with a connection of its own, and joins the accept thread before the serve threads, since
 * only the accept thread appends to threads_. FetchThroughSocks and FetchThroughHttpProxy each do
 * a proxy handshake, send one GET and return everything read until the peer closes.
 */
#include "tests/proxy/http_server.h"

namespace corvane::testing {

TestHttpServer::TestHttpServer(Mode mode, std::size_t bodyBytes, int answerDelayMs)
    : mode_(mode), bodyBytes_(bodyBytes), answerDelayMs_(answerDelayMs) {
  standin::NetInit();
  // Binding port 0 lets the OS choose a free port, so LocalPort must read back which one was bound
  // before tests can connect.
  listener_ = standin::ListenTcp("127.0.0.1", 0);
  port_ = standin::LocalPort(listener_);
  acceptThread_ = std::thread(&TestHttpServer::AcceptLoop, this);
}

TestHttpServer::~TestHttpServer() {
  // stop_ is set before the wake-up connection, so AcceptLoop sees it on that accept and returns
  // instead of serving it.
  stop_ = true;
  // A connection of our own wakes the accept call.
  standin::CloseSocket(standin::ConnectTcp("127.0.0.1", port_));
  acceptThread_.join();
  standin::CloseSocket(listener_);
  // Silent Serve threads poll stop_, so these joins can return only because stop_ was set first.
  for (auto& t : threads_) t.join();
}

std::string TestHttpServer::lastRequest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastRequest_;
}

std::string TestHttpServer::ResponseFor(const std::string& method) const {
  // Any method other than GET, for example HEAD or CONNECT, gets this 204 reply with headers only.
  std::string response = "HTTP/1.1 204 No Content\r\nServer: corvane-test\r\n\r\n";
  if (method == "GET") {
    // With bodyBytes_ at 3000 the reply is the head plus 3000 'x' characters, and Connection:
    // close lets the client read until end of stream.
    response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodyBytes_) + "\r\nConnection: close\r\n\r\n" +
               std::string(bodyBytes_, 'x');
  }
  return response;
}

void TestHttpServer::AcceptLoop() {
  for (;;) {
    const standin::Socket client = standin::AcceptTcp(listener_);
    // An accept that yields no socket ends the loop for good.
    if (client == standin::kNoSocket) return;
    if (stop_) {
      standin::CloseSocket(client);
      return;
    }
    threads_.emplace_back(&TestHttpServer::Serve, this, client);
  }
}

void TestHttpServer::Serve(standin::Socket client) {
  std::string request;
  char buffer[2048];
  // Reads in chunks of up to 2048 bytes until the blank line that ends the head; a peer that
  // closes first (RecvSome returns 0) leaves whatever arrived, and any bytes past the head are
  // ignored.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = standin::RecvSome(client, buffer, sizeof buffer);
    if (n == 0) break;
    request.append(buffer, n);
  }
  if (!request.empty()) {
    // requests_ is atomic and counted outside the lock; the mutex guards only lastRequest_.
    ++requests_;
    std::lock_guard<std::mutex> lock(mutex_);
    lastRequest_ = request;
  }
  // Silent mode sends nothing and checks stop_ every 10 ms, so the client waits until it gives up
  // or the server is destroyed.
  if (mode_ == Mode::kSilent) {
    while (!stop_) standin::SleepMs(10);
  } else if (!request.empty()) {
    if (answerDelayMs_ > 0) standin::SleepMs(answerDelayMs_);
    // The method is the text before the first space: "GET /x HTTP/1.1" gives "GET".
    const std::string response = ResponseFor(request.substr(0, request.find(' ')));
    standin::SendAll(client, response.data(), response.size());
  }
  // Shutting down the send side before closing gives the client a clean end of stream for its
  // read-until-zero loop.
  standin::ShutdownSend(client);
  standin::CloseSocket(client);
}

std::string FetchThroughSocks(int socksPort, int httpPort, const std::string& path, std::size_t& sent) {
  // sent stays 0 unless the request itself was written, so a failed handshake reports no bytes.
  sent = 0;
  const standin::Socket s = standin::ConnectTcp("127.0.0.1", socksPort);
  if (s == standin::kNoSocket) return {};
  std::string response;
  // do/while(false) lets every failed step break out to the single CloseSocket below.
  do {
    // SOCKS5 greeting: version 5, one method, method 0 (no authentication); the reply's second
    // byte must be 0 for that method to be accepted.
    const char greeting[3] = {5, 1, 0};
    char answer[2];
    if (!standin::SendAll(s, greeting, 3) || !standin::RecvExact(s, answer, 2) || answer[1] != 0) break;
    const char connect[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(httpPort >> 8),
                              static_cast<char>(httpPort & 0xFF)};
    char reply[10];
    if (!standin::SendAll(s, connect, 10) || !standin::RecvExact(s, reply, 10) || reply[1] != 0) break;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (!standin::SendAll(s, request.data(), request.size())) break;
    sent = request.size();
    char buffer[4096];
    while (const std::size_t n = standin::RecvSome(s, buffer, sizeof buffer)) response.append(buffer, n);
  } while (false);
  standin::CloseSocket(s);
  return response;
}

std::string FetchThroughHttpProxy(int proxyPort, int httpPort, const std::string& path) {
  const standin::Socket s = standin::ConnectTcp("127.0.0.1", proxyPort);
  if (s == standin::kNoSocket) return {};
  std::string response;
  do {
    const std::string target = "127.0.0.1:" + std::to_string(httpPort);
    const std::string connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    if (!standin::SendAll(s, connect.data(), connect.size())) break;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && standin::RecvSome(s, &c, 1) == 1) head.push_back(c);
    // rfind at position 0 is a prefix test; any status other than 200 leaves the response empty.
    if (head.rfind("HTTP/1.1 200", 0) != 0) break;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (!standin::SendAll(s, request.data(), request.size())) break;
    char buffer[4096];
    while (const std::size_t n = standin::RecvSome(s, buffer, sizeof buffer)) response.append(buffer, n);
  } while (false);
  standin::CloseSocket(s);
  return response;
}

}  // namespace corvane::testing
