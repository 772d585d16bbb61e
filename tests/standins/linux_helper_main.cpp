// corvane-linux-helper: the Linux half of the stand-ins' world (a Linux program in both builds).
//   tie HOST PORT   connect to a Windows stand-in's loopback port, read one request (one item
//                   a line, an empty line ends it) and answer "CODE\n" + output. For "carry
//                   DEVICE SOCKS_PORT" it carries until that connection closes, then exits.
//   serve DIR       the servers of the gateway namespace: the VPN server relay and the HTTP
//                   server (addresses in tests/world/world_facts.h); one line per connection
//                   in DIR/relay.log and DIR/http.log; DIR/servers.ready once listening.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/standins/linux_side.h"
#include "tests/standins/standin_os.h"
#include "tests/world/world_facts.h"

namespace {

using standin::Socket;

std::mutex g_logLock;
void LogLine(const std::string& file, const std::string& line) {
  std::lock_guard<std::mutex> guard(g_logLock);
  std::ofstream(file, std::ios::app) << line << "\n" << std::flush;
}

std::string PeerAddress(Socket s) {
  sockaddr_storage peer = {};
  socklen_t size = sizeof peer;
  if (::getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&peer), &size) != 0) return "?";
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
  else
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  return text;
}

// Reads up to and without the first LF (at most `limit` bytes).
bool ReadLine(Socket s, std::string& line, std::size_t limit = 4096) {
  line.clear();
  char c;
  while (line.size() < limit) {
    if (standin::RecvSome(s, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

int Tie(const std::string& host, int port) {
  // Started by a Windows program, this process may carry Wine's idea of PATH.
  ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
  const Socket tie = standin::ConnectTcp(host, port);
  if (tie == standin::kNoSocket) return 1;
  std::vector<std::string> request;
  std::string line;
  while (ReadLine(tie, line, 65536) && !line.empty()) request.push_back(line);
  if (!request.empty() && request[0] == "carry" && request.size() == 3) {
    std::string error = standin::OpenTunDevice(request[1], false);
    if (error.empty()) error = standin::LinuxCarry(request[1], std::atoi(request[2].c_str()));
    const std::string answer = error.empty() ? "0\n" : "1\n" + error;
    standin::SendAll(tie, answer.data(), answer.size());
    if (!error.empty()) return 1;
    char buffer[256];
    while (standin::RecvSome(tie, buffer, sizeof buffer) > 0) {
    }
    return 0;  // the stand-in has gone: the device and the redirect go with this process
  }
  const standin::LinuxReply reply = standin::LinuxDo(request);
  const std::string answer = std::to_string(reply.code) + "\n" + reply.output;
  standin::SendAll(tie, answer.data(), answer.size());
  standin::ShutdownSend(tie);
  standin::CloseSocket(tie);
  return 0;
}

void Pump(Socket from, Socket to) {
  char buffer[16384];
  for (;;) {
    const std::size_t n = standin::RecvSome(from, buffer, sizeof buffer);
    if (n == 0 || !standin::SendAll(to, buffer, n)) break;
  }
  standin::ShutdownSend(to);
}

// Connects from the relay's own address, so the destination sees the relay as its peer.
Socket ConnectFrom(const std::string& source, const std::string& host, int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return standin::kNoSocket;
  sockaddr_in local = {}, remote = {};
  local.sin_family = remote.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  remote.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(s);
    return standin::kNoSocket;
  }
  return s;
}

// One line "CONNECT HOST:PORT" from the proxy core, "OK" or "FAIL" back, then raw bytes.
void ServeRelay(Socket client, std::string logFile) {
  std::string line;
  Socket target = standin::kNoSocket;
  std::string destination = "?";
  if (ReadLine(client, line, 512) && line.rfind("CONNECT ", 0) == 0) {
    destination = line.substr(8);
    const auto colon = destination.rfind(':');
    if (colon != std::string::npos)
      target = ConnectFrom(corvane::world::kServerAddress, destination.substr(0, colon), std::atoi(destination.c_str() + colon + 1));
  }
  LogLine(logFile, "relay " + PeerAddress(client) + " " + destination + (target == standin::kNoSocket ? " fail" : " ok"));
  const std::string answer = target == standin::kNoSocket ? "FAIL\n" : "OK\n";
  if (standin::SendAll(client, answer.data(), answer.size()) && target != standin::kNoSocket) {
    std::thread up(Pump, client, target);
    Pump(target, client);
    up.join();
  }
  standin::CloseSocket(target);
  standin::CloseSocket(client);
}

void ServeHttp(Socket client, std::string logFile) {
  std::string head;
  char c;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos && standin::RecvSome(client, &c, 1) == 1) head.push_back(c);
  const std::string first = head.substr(0, head.find("\r\n"));
  const auto sp1 = first.find(' '), sp2 = first.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  const std::string path = sp1 == std::string::npos ? "" : first.substr(sp1 + 1, sp2 - sp1 - 1);
  LogLine(logFile, "http " + PeerAddress(client) + " " + first.substr(0, sp1) + " " + path);
  std::string status = "200 OK", body;
  if (path == "/") {
    body = corvane::world::kHttpBody;
  } else if (path.rfind("/bytes/", 0) == 0 && std::atol(path.c_str() + 7) >= 0 && std::atol(path.c_str() + 7) <= (64L << 20)) {
    body.assign(static_cast<std::size_t>(std::atol(path.c_str() + 7)), 'x');
  } else {
    status = "404 Not Found";
    body = "not here\n";
  }
  const std::string answer = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\n" + body;
  standin::SendAll(client, answer.data(), answer.size());
  standin::ShutdownSend(client);
  // Let the peer read everything before the socket goes.
  while (standin::RecvSome(client, &c, 1) == 1) {
  }
  standin::CloseSocket(client);
}

int Serve(const std::string& dir) {
  using namespace corvane::world;
  const Socket relay = standin::ListenTcp(kServerAddress, kServerPort);
  const Socket http = standin::ListenTcp(kHttpAddress, kHttpPort);
  if (relay == standin::kNoSocket || http == standin::kNoSocket) {
    std::fprintf(stderr, "corvane-linux-helper: cannot listen on the world's addresses\n");
    return 1;
  }
  auto loop = [](Socket listener, void (*serve)(Socket, std::string), std::string log) {
    for (;;) {
      const Socket client = standin::AcceptTcp(listener);
      if (client == standin::kNoSocket) return;
      std::thread(serve, client, log).detach();
    }
  };
  std::thread a(loop, relay, ServeRelay, dir + "/relay.log");
  std::thread b(loop, http, ServeHttp, dir + "/http.log");
  // Only where the kernel has IPv6 (the gateway script adds the address when it can).
  const Socket http6 = standin::ListenTcp(kHttpAddress6, kHttpPort);
  if (http6 != standin::kNoSocket) std::thread(loop, http6, ServeHttp, dir + "/http.log").detach();
  std::ofstream(dir + "/servers.ready") << "ready\n";
  a.join();
  b.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  standin::NetInit();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "tie") return Tie(args[1], std::atoi(args[2].c_str()));
  if (args.size() == 2 && args[0] == "serve") return Serve(args[1]);
  std::fprintf(stderr, "usage: corvane-linux-helper tie HOST PORT | serve DIR\n");
  return 2;
}
