// Not a test: connect -> ready -> stop, ten times, inside the end-to-end world. Prints per
// phase the measured time next to the sum of the waits the session must make in it.
//   tests/world/run_in_world.sh native|wine <build>/tests/tunnel/corvane_tunnel_bench
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tunnel/session_env.h"
#include "core/tunnel/vpn_service.h"
#include "tests/standins/standin_world.h"
#include "tests/world/world.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace corvane;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Marks by name, first occurrence per round.
class Marks {
 public:
  void Set(const std::string& name) {
    std::lock_guard<std::mutex> lock(lock_);
    marks_.emplace(name, Clock::now());
  }
  bool Has(const std::string& name) {
    std::lock_guard<std::mutex> lock(lock_);
    return marks_.count(name) != 0;
  }
  Clock::time_point At(const std::string& name) {
    std::lock_guard<std::mutex> lock(lock_);
    return marks_.at(name);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(lock_);
    marks_.clear();
  }

 private:
  std::mutex lock_;
  std::map<std::string, Clock::time_point> marks_;
};

struct Phase {
  const char* name;
  const char* from;
  const char* to;
  double mandated;  // ms; the adapter phase adds its 200 ms polls
  double measured = 0;
  double mandatedTotal = 0;
  double commands = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (!world::InWorld()) {
    std::fprintf(stderr, "run it inside the world: tests/world/run_in_world.sh native %s\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  testing::StandinWorld standins;
  for (const char* asset : {"geoip.dat", "geosite.dat", "wintun.dll"}) testing::WriteFileBytes(standins.bin() / asset, "");
  const int socks = testing::FreeLoopbackPort();
  std::string config = world::VlessConfig(socks, 10086, {"192.168.0.0/16"});
  {
    // The SOCKS inbound's tag first, so the port search finds this inbound's port.
    const std::string port = "{\"port\": " + std::to_string(socks) + ",";
    const std::string tag = " \"tag\": \"socks-in\",";
    config.erase(config.find(tag), tag.size());
    config.replace(config.find(port), port.size(), "{\"tag\": \"socks-in\", \"port\": " + std::to_string(socks) + ",");
  }

  Marks marks;
  std::atomic<int> adapterProbes{0};
  tunnel::SessionEnv env = tunnel::SystemSessionEnv();
  env.findXray = [&] { return std::optional<std::filesystem::path>(standins.xray()); };
  env.findTun2Socks = [&] { return std::optional<std::filesystem::path>(standins.tun2socks()); };
  env.err = [&](const std::string& line) {
    if (line == "VPN Service: Xray started successfully") marks.Set("xray");
    if (line == "VPN Service: Waiting for Corvane adapter...") marks.Set("adapter-wait");
    if (line == "VPN Service: TUN interface configured and default route added") marks.Set("dns");
  };
  env.log = [&](const std::string& line) {
    if (line == "Corvane tunnel ready (default route verified)") marks.Set("ready");
  };
  // Time spent in the outside commands (netsh, route, taskkill and what the stand-ins run),
  // by start time, so each phase can tell the engine's own time from theirs.
  std::mutex commandLock;
  std::vector<std::pair<Clock::time_point, Clock::duration>> commandTimes;
  auto run = env.runCommand;
  env.runCommand = [&, run](const std::string& command, std::uint32_t limit, bool logFailure) {
    const auto start = Clock::now();
    const bool ok = run(command, limit, logFailure);
    std::lock_guard<std::mutex> lock(commandLock);
    commandTimes.emplace_back(start, Clock::now() - start);
    return ok;
  };
  auto kill = env.killStaleProcesses;
  env.killStaleProcesses = [&, kill] {
    const auto start = Clock::now();
    kill();
    std::lock_guard<std::mutex> lock(commandLock);
    commandTimes.emplace_back(start, Clock::now() - start);
  };
  auto present = env.adapterPresent;
  env.adapterPresent = [&, present] {
    ++adapterProbes;
    return present();
  };
  env.onWait = [&](const char* wait) { marks.Set(std::string("wait:") + wait); };
  std::atomic<int> ended{0};
  VpnService service(env);
  service.SetSessionEndCallback([&] { ++ended; });

  std::vector<Phase> phases = {
      {"start (stop + preflight)", "begin", "started", 0},
      {"validate + launch xray", "started", "xray", 0},
      {"xray settle + launch tun2socks", "xray", "adapter-wait", 1000},
      {"adapter wait + enable", "adapter-wait", "wait:enable-settle", 0},
      {"routing to verified", "wait:enable-settle", "ready", 400 + 300 + 400},
      {"dns", "ready", "dns", 500},
      {"connect total", "begin", "dns", 1000 + 400 + 300 + 400 + 500},
      {"stop", "stop", "stopped", 0},
  };
  double monitorSlices = 0;
  for (int round = 0; round < rounds; ++round) {
    marks.Clear();
    adapterProbes = 0;
    {
      std::lock_guard<std::mutex> lock(commandLock);
      commandTimes.clear();
    }
    marks.Set("begin");
    const std::string error = service.Start(config);
    marks.Set("started");
    if (!error.empty()) {
      std::fprintf(stderr, "start failed: %s\n", error.c_str());
      return 1;
    }
    if (!world::WaitUntil([&] { return marks.Has("dns"); }, 60000)) {
      std::fprintf(stderr, "round %d: no tunnel\n", round);
      return 1;
    }
    const double adapterPolls = 200.0 * (adapterProbes.load() - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    marks.Set("stop");
    service.Stop();
    marks.Set("stopped");
    monitorSlices += 500;
    for (auto& p : phases) {
      const auto from = marks.At(p.from), to = marks.At(p.to);
      p.measured += Ms(to - from);
      std::lock_guard<std::mutex> lock(commandLock);
      for (const auto& c : commandTimes)
        if (c.first >= from && c.first < to) p.commands += Ms(c.second);
      double mandated = p.mandated;
      if (std::string(p.name) == "adapter wait + enable" || std::string(p.name) == "connect total") mandated += adapterPolls;
      p.mandatedTotal += mandated;
    }
  }
  std::printf("%d rounds of connect -> ready -> stop (%s)\n", rounds, world::InWorld() ? "world" : "?");
  std::printf("means per round; engine = measured - mandated waits - time inside the outside commands\n");
  std::printf("%-32s %10s %10s %10s %10s %9s %9s\n", "phase", "measured", "mandated", "commands", "engine", "overhead",
              "engine");
  for (const auto& p : phases) {
    const double m = p.measured / rounds, w = p.mandatedTotal / rounds, c = p.commands / rounds, e = m - w - c;
    if (w > 0)
      std::printf("%-32s %10.1f %10.1f %10.1f %10.1f %8.1f%% %8.1f%%\n", p.name, m, w, c, e, 100.0 * (m - w) / w,
                  100.0 * e / w);
    else
      std::printf("%-32s %10.1f %10.1f %10.1f %10.1f %9s %9s\n", p.name, m, w, c, e, "-", "-");
  }
  std::printf("stop: the session thread notices a stop within one monitor slice (up to %.0f ms)\n", monitorSlices / rounds);
  std::printf("session-end callbacks: %d\n", ended.load());
  return 0;
}
