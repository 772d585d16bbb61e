// Figures of the proxy engine (not a test): start to system proxy, the delay probe's
// overhead over a direct round trip through the same stand-in, one statistics cycle.
// Run from the build folder with CORVANE_STANDIN_DIR naming the stand-ins.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <vector>

#include "core/proxy/delay_probe.h"
#include "core/proxy/xray_runner.h"
#include "core/stats/xray_api_client.h"
#include "tests/proxy/http_server.h"
#include "tests/proxy/proxy_world.h"
#include "tests/standins/standin_os.h"

namespace {

using namespace corvane;
using namespace corvane::testing;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Print(const char* what, std::vector<double> values, const char* against) {
  std::sort(values.begin(), values.end());
  const double mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  std::printf("%-44s n=%zu min=%.1f median=%.1f max=%.1f mean=%.1f ms%s\n", what, values.size(), values.front(),
              values[values.size() / 2], values.back(), mean, against);
}

// HEAD through SOCKS5 by hand, timed like the probe: before connecting to the end of the headers.
double DirectRoundTrip(int socksPort, int httpPort) {
  const auto start = Clock::now();
  const standin::Socket s = standin::ConnectTcp("127.0.0.1", socksPort);
  const char greeting[3] = {5, 1, 0};
  char answer[2];
  standin::SendAll(s, greeting, 3);
  standin::RecvExact(s, answer, 2);
  std::string connect = {5, 1, 0, 3, 9};
  connect += "127.0.0.1";
  connect += static_cast<char>(httpPort >> 8);
  connect += static_cast<char>(httpPort & 0xFF);
  standin::SendAll(s, connect.data(), connect.size());
  char reply[10];
  standin::RecvExact(s, reply, 10);
  const std::string request = "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  standin::SendAll(s, request.data(), request.size());
  std::string got;
  char buffer[1024];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = standin::RecvSome(s, buffer, sizeof buffer);
    if (n == 0) break;
    got.append(buffer, n);
  }
  const double ms = Ms(Clock::now() - start);
  standin::CloseSocket(s);
  return ms;
}

}  // namespace

int main() {
  standin::NetInit();
  ProxyWorld world;
  XrayRunner runner{world.xray()};
  constexpr int kRounds = 5;

  std::vector<double> toProxy;
  int socks = 0;
  for (int i = 0; i < kRounds; ++i) {
    socks = FreeLoopbackPort();
    const auto start = Clock::now();
    runner.Start(UserConfig(socks));
    while (!ProxyPointsAt(socks) && Ms(Clock::now() - start) < 5000) standin::SleepMs(1);
    toProxy.push_back(Ms(Clock::now() - start));
    if (i + 1 < kRounds) runner.Stop();
  }
  Print("Start -> system proxy set", toProxy, "  (mandated waits: 1000 ms)");

  TestHttpServer http(TestHttpServer::Mode::kAnswer, 0, 20);
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/";
  std::vector<double> probe, direct;
  for (int i = 0; i < 20; ++i) {
    probe.push_back(ProbeDelay(static_cast<std::uint16_t>(socks), url));
    direct.push_back(DirectRoundTrip(socks, http.port()));
  }
  Print("ProbeDelay answer (server answers after 20 ms)", probe, "  (whole ms, truncated)");
  Print("direct HEAD through the same stand-in", direct, "");

  std::vector<double> oneOff;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    runner.GetServerDelay(UserConfig(FreeLoopbackPort()), url);
    oneOff.push_back(Ms(Clock::now() - start));
  }
  Print("GetServerDelay, whole call", oneOff, "  (mandated: 1200 ms wait + request + end of instance)");

  XrayApiClient client;
  client.owner = &runner;
  const std::string address = runner.ApiAddress();
  client.host = address.substr(0, address.find(':'));
  client.port = std::stoi(address.substr(address.find(':') + 1));
  std::vector<double> cycle;
  for (int i = 0; i < 10; ++i) {
    std::map<std::string, std::int64_t> counters;
    const auto start = Clock::now();
    client.QueryStats(counters);
    cycle.push_back(Ms(Clock::now() - start));
  }
  Print("one statistics cycle (query + parse)", cycle, "  (limit 3000 ms; then 1000 ms sleep)");
  runner.Stop();
  return 0;
}
