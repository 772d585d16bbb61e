// Figures, not a test: the full request round trip through the request client to the service
// program in console mode (open, request, response, close, and the client's log lines), for
// ping and for status during a proxy session on the stand-ins. Median and p99.
//
// Run with CORVANE_SERVICE_EXE=<build>/service/corvane_tunnel_service and
// CORVANE_STANDIN_DIR=<build>/standins: <build>/tests/service/corvane_service_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/vpn_ipc_client.h"
#include "core/log/tunnel_log.h"
#include "ipc/framing.h"
#include "ipc/pipe_transport.h"
#include "ipc/protocol.h"
#include "tests/proxy/proxy_world.h"
#include "tests/service/service_process.h"
#include "tests/support/test_support.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

void Report(const char* name, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  const double median = micros[micros.size() / 2];
  const double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  std::printf("%-28s rounds=%zu median=%.3f ms p99=%.3f ms\n", name, micros.size(), median / 1000.0, p99 / 1000.0);
}

std::vector<double> Measure(int rounds, const std::function<bool()>& call) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!call()) {
      std::fprintf(stderr, "request %d failed\n", i);
      std::exit(1);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return micros;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  testing::ProxyWorld world;
  testing::ScopedEnv pipeDir("CORVANE_PIPE_DIR", (world.root() / "pipe").string());
  testing::ScopedEnv programData("CORVANE_PROGRAMDATA", (world.root() / "programdata").string());
  testing::ScopedEnv localAppData("CORVANE_LOCALAPPDATA", (world.root() / "localappdata").string());
  std::filesystem::create_directories(world.root() / "programdata");
  testing::ServiceProcess service(testing::BuiltProgram("CORVANE_SERVICE_EXE"), world.root() / "service.out",
                                  world.bin());
  if (!testing::Eventually([] { return ipc::VpnIpcClient::Ping(); }, 20000)) {
    std::fprintf(stderr, "the service did not answer; set CORVANE_SERVICE_EXE and CORVANE_STANDIN_DIR\n");
    return 1;
  }
  Measure(50, [] { return ipc::VpnIpcClient::Ping(); });  // warm-up
  Report("ping", Measure(rounds, [] { return ipc::VpnIpcClient::Ping(); }));
  // The same exchange without the request client's log lines: what the pipe and the
  // service take on their own.
  Report("ping (bare exchange)", Measure(rounds, [] {
           auto opened = ipc::OpenPipeClient(ipc::kPipeName, ipc::kClientWaitMs);
           if (!opened.connection) return false;
           const std::string request = ipc::EncodeRequest(1, "");
           std::string response;
           return ipc::WriteAll(*opened.connection, request.data(), request.size()) &&
                  ipc::ReadFrame(*opened.connection, response) && response == "OK";
         }));
  // One tunnel log line: a request writes two in each process.
  Report("one log line", Measure(rounds, [] {
           TunnelLog("bench line");
           return true;
         }));

  const int port = testing::FreeLoopbackPort();
  std::string error;
  if (!ipc::VpnIpcClient::Start(testing::UserConfig(port), true, &error)) {
    std::fprintf(stderr, "proxy start failed: %s\n", error.c_str());
    return 1;
  }
  ipc::StatusPayload status;
  testing::Eventually([&] { return ipc::VpnIpcClient::QueryStatus(&status) && status.running; });
  Report("status (proxy session)", Measure(rounds, [&] {
           return ipc::VpnIpcClient::QueryStatus(&status) && status.running;
         }));
  ipc::VpnIpcClient::Stop();
  return 0;
}
