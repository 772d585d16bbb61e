// One statistics poll both ways against the xray stand-in: a QueryStats call in process over
// the kept connection, and the command query ("xray api statsquery") proxy mode fell back to.
// "cpu_us/call" is the CPU time of this process and of the children it started and reaped.
//   CORVANE_STANDIN_DIR=build/native/standins build/native/tests/stats/corvane_stats_query_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/process/child_process.h"
#include "core/process/command_line.h"
#include "core/proxy/probe_channel.h"
#include "core/proxy/xray_runner.h"
#include "core/stats/stats_api_client.h"
#include "core/stats/xray_api_client.h"
#include "tests/standins/standin_world.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

double CpuSeconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    // Seconds and microseconds are summed apart and joined at the end, so a microsecond sum above
    // one million still counts right: for example, user 1 s 600000 µs plus system 0 s 500000 µs
    // gives 1 + 1.1 = 2.1 s.
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// The stand-in running a configuration with an API inbound, as a session's Xray.
class RunningStandin {
 public:
  RunningStandin() {
    const char* dir = std::getenv("CORVANE_STANDIN_DIR");
    xray_ = fs::absolute(fs::path(dir ? dir : "build/native/standins") / "xray.exe");
    port_ = testing::FreeLoopbackPort();
    config_ = fs::temp_directory_path() / ("stats-bench-" + std::to_string(port_) + ".json");
    std::ofstream(config_) << R"({"stats": {}, "api": {"tag": "api", "services": ["StatsService"]},
  "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
  "inbounds": [{"tag": "api", "port": )" << port_ << R"(, "listen": "127.0.0.1", "protocol": "dokodemo-door"}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}, {"tag": "direct", "protocol": "freedom"}]})";
    LaunchSpec launch;
    launch.commandLine = XrayRunCommandLine(xray_.string(), config_.string());
    launch.output = ChildOutput::kDiscard;
    unsigned long error = 0;
    ok_ = LaunchChild(launch, child_, error);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Retries every 20 ms until a connection succeeds, the deadline passes, or the launch has
    // failed.
    while (ok_ && std::chrono::steady_clock::now() < deadline &&
           !probe::ConnectLoopback(static_cast<unsigned short>(port_), deadline))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stops the child and removes the configuration file, ignoring any removal error.
  ~RunningStandin() {
    child_.TerminateAndWait(1, 2000);
    std::error_code ec;
    fs::remove(config_, ec);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  const fs::path& xray() const { return xray_; }

 private:
  fs::path xray_;
  fs::path config_;
  int port_ = 0;
  ChildProcess child_;
  bool ok_ = false;
};

RunningStandin& Standin() {
  static RunningStandin standin;
  return standin;
}

// Divides the CPU time used since cpuBefore by the iteration count: for example, 0.02 s over 1000
// iterations reports 20 cpu_us/call.
void Report(benchmark::State& state, double cpuBefore) {
  state.counters["cpu_us/call"] = benchmark::Counter(
      (CpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(state.iterations()));
}

void BM_InProcessQueryStats(benchmark::State& state) {
  if (!Standin().ok()) return state.SkipWithError("the xray stand-in did not start");
  StatsApiClient client("127.0.0.1:" + std::to_string(Standin().port()));
  // This first query opens the kept connection outside the timed loop, and skips the benchmark if
  // the API does not answer.
  if (client.Query().outcome != StatsApiClient::Outcome::kOk) return state.SkipWithError("no answer in process");
  const double before = CpuSeconds();
  for (auto _ : state) {
    const auto answer = client.Query();
    // A failing call skips the benchmark with the client's reason, and the early return leaves
    // Report unrun.
    if (answer.outcome != StatsApiClient::Outcome::kOk) return state.SkipWithError(answer.reason.c_str());
    benchmark::DoNotOptimize(answer.counters.size());
  }
  Report(state, before);
}
// Time is reported as wall time, while CPU time is measured for the whole process rather than one
// thread.
BENCHMARK(BM_InProcessQueryStats)->MeasureProcessCPUTime()->UseRealTime();

void BM_CommandQueryStats(benchmark::State& state) {
  if (!Standin().ok()) return state.SkipWithError("the xray stand-in did not start");
  XrayRunner runner(Standin().xray());
  XrayApiClient client;
  client.owner = &runner;
  client.host = "127.0.0.1";
  client.port = Standin().port();
  const double before = CpuSeconds();
  for (auto _ : state) {
    std::map<std::string, std::int64_t> counters;
    if (!client.QueryStats(counters)) return state.SkipWithError("the command query failed");
    benchmark::DoNotOptimize(counters.size());
  }
  Report(state, before);
}
// The iteration count is fixed at 20, since every call here goes through the command query rather
// than the kept connection.
BENCHMARK(BM_CommandQueryStats)->MeasureProcessCPUTime()->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace corvane
