// Not a test: connect -> ready -> stop, ten times, inside the end-to-end world. Prints per
// phase the measured time next to the fixed waits it would take without readiness checks,
// the median connect, and then one session left idle: CPU of the process and its children,
// processes started, resident memory.
//   tests/world/run_in_world.sh native|wine <build>/tests/tunnel/corvane_tunnel_bench [--rounds N] [--idle-seconds S]
#include <algorithm>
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
#include "tests/tunnel/bench/process_meter.h"
#include "tests/world/world.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace corvane;

// Converts a clock duration to fractional milliseconds.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Marks by name, first occurrence per round.
class Marks {
 public:
  // emplace does not overwrite an existing key, which is what keeps the earliest time for a name
  // until Clear.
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
    // at throws std::out_of_range for a name that was never set, which ends the bench when a
    // phase's mark did not occur.
    return marks_.at(name);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(lock_);
    marks_.clear();
  }

 private:
  // The service's callbacks set marks while main polls and reads them, so every access takes this
  // mutex.
  std::mutex lock_;
  std::map<std::string, Clock::time_point> marks_;
};

// One row of the phase table: the span between the marks from and to, with measured and commands
// summed over the rounds and divided by rounds when printed.
struct Phase {
  const char* name;
  const char* from;
  const char* to;
  double fixed;  // ms the session's fixed waits of this phase add up to
  double measured = 0;
  double commands = 0;
};

// Takes a copy so sorting leaves the caller's order alone; empty gives 0, an odd count gives the
// middle value, an even count gives the mean of the two middle values.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double MiB(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Used to count Xray runs as the line count of the invocation log.
std::size_t LineCount(const std::filesystem::path& file) {
  return testing::SplitLines(testing::ReadFileBytes(file)).size();
}

struct Options {
  int rounds = 10;
  int idleSeconds = 60;
};

// Accepts only --rounds N with N at least 1 and --idle-seconds S with S at least 0. An unknown
// word, a flag without a value, or a value below its floor brings the usage text. atoi turns a
// non-number into 0, so --rounds abc fails and --idle-seconds abc means 0.
bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--rounds" || arg == "--idle-seconds") && i + 1 < argc) {
      const int value = std::atoi(argv[++i]);
      if (value < (arg == "--rounds" ? 1 : 0)) return false;
      (arg == "--rounds" ? options.rounds : options.idleSeconds) = value;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--rounds N] [--idle-seconds S]   (defaults: 10 rounds, 60 s idle)\n", argv[0]);
    return 2;
  }
  if (!world::InWorld()) {
    std::fprintf(stderr, "run it inside the world: tests/world/run_in_world.sh native %s\n", argv[0]);
    return 2;
  }
  const int rounds = options.rounds;
  testing::StandinWorld standins;
  for (const char* asset : {"geoip.dat", "geosite.dat", "wintun.dll"}) testing::WriteFileBytes(standins.bin() / asset, "");
  const std::filesystem::path xrayRuns = standins.root() / "xray-runs.log";
  // Sets CORVANE_XRAY_INVOCATIONS to the run log's path for the whole bench and restores the old
  // value on return; the idle figures read this file.
  testing::ScopedEnv countRuns("CORVANE_XRAY_INVOCATIONS", xrayRuns.string());
  const int socks = testing::FreeLoopbackPort();
  // The configuration is built once and reused by every round and by the idle session.
  std::string config = world::VlessConfig(socks, 10086, {"192.168.0.0/16"});

  Marks marks;
  tunnel::SessionEnv env = tunnel::SystemSessionEnv();
  env.findXray = [&] { return std::optional<std::filesystem::path>(standins.xray()); };
  env.findTun2Socks = [&] { return std::optional<std::filesystem::path>(standins.tun2socks()); };
  // Phase marks come from exact message texts; if a message changes, its mark is never set and At
  // throws.
  env.err = [&](const std::string& line) {
    if (line == "VPN Service: Xray started successfully") marks.Set("xray");
    if (line == "VPN Service: Waiting for Corvane adapter...") marks.Set("adapter-wait");
    if (line == "VPN Service: TUN interface configured and default route added") marks.Set("dns");
  };
  env.log = [&](const std::string& line) {
    if (line == "Corvane tunnel ready (default route verified)") marks.Set("ready");
  };
  // Time spent in the outside commands (netsh, route and what the stand-ins run), by start
  // time, so each phase can tell the engine's own time from theirs.
  std::mutex commandLock;
  std::vector<std::pair<Clock::time_point, Clock::duration>> commandTimes;
  // The original runner is captured by value before it is replaced, so the wrapper calls it and
  // not itself.
  auto run = env.runCommand;
  env.runCommand = [&, run](const std::string& command, std::uint32_t limit, bool logFailure) {
    const auto start = Clock::now();
    const bool ok = run(command, limit, logFailure);
    std::lock_guard<std::mutex> lock(commandLock);
    // Each command's start and duration are recorded under the lock after the command returns, so
    // concurrent commands do not race on the vector.
    commandTimes.emplace_back(start, Clock::now() - start);
    return ok;
  };
  // Each wait sets a mark named wait:<name>, e.g. wait:enable-settle, which the phase table uses
  // as a boundary.
  env.onWait = [&](const char* wait) { marks.Set(std::string("wait:") + wait); };
  std::mutex endLock;
  std::map<std::string, int> endedByCondition;
  env.onWaitEnded = [&](const char* wait, os::WaitEnd how) {
    std::lock_guard<std::mutex> lock(endLock);
    // Only waits that ended by their condition add 1; a timeout still creates the entry with 0
    // through operator[].
    endedByCondition[wait] += how == os::WaitEnd::kReady ? 1 : 0;
  };
  std::atomic<int> ended{0};
  // Memory before any service exists, the baseline for the final memory line.
  const std::uint64_t residentBefore = bench::ResidentBytes();
  VpnService service(env);
  service.SetSessionEndCallback([&] { ++ended; });

  // The session's fixed waits: 1000 after Xray, 400 after enabling, 300 after the address,
  // 400 after the default route, 500 before DNS.
  std::vector<Phase> phases = {
      {"start (stop + preflight)", "begin", "started", 0},
      {"validate + launch xray", "started", "xray", 0},
      {"xray settle + launch tun2socks", "xray", "adapter-wait", 1000},
      {"adapter wait + enable", "adapter-wait", "wait:enable-settle", 0},
      {"routing to verified", "wait:enable-settle", "ready", 400 + 300 + 400},
      {"dns", "ready", "dns", 500},
      {"stop", "stop", "stopped", 0},
  };
  // Per-round connect spans: to ready, to ready less the time in commands, and to DNS.
  std::vector<double> toReady, toReadyOwn, toDns;
  for (int round = 0; round < rounds; ++round) {
    // Marks and command times are cleared each round, so At and the sums see this round only.
    marks.Clear();
    {
      std::lock_guard<std::mutex> lock(commandLock);
      commandTimes.clear();
    }
    // begin and started bracket Start itself, which is the first phase.
    marks.Set("begin");
    const std::string error = service.Start(config);
    marks.Set("started");
    if (!error.empty()) {
      std::fprintf(stderr, "start failed: %s\n", error.c_str());
      return 1;
    }
    // Waits for the dns mark, the last one of the connect sequence, for at most 60 s.
    if (!world::WaitUntil([&] { return marks.Has("dns"); }, 60000)) {
      std::fprintf(stderr, "round %d: no tunnel\n", round);
      return 1;
    }
    toReady.push_back(Ms(marks.At("ready") - marks.At("begin")));
    {
      // The same span less the time inside the outside commands: the engine and its waits.
      std::lock_guard<std::mutex> lock(commandLock);
      double inCommands = 0;
      for (const auto& c : commandTimes)
        if (c.first >= marks.At("begin") && c.first < marks.At("ready")) inCommands += Ms(c.second);
      toReadyOwn.push_back(toReady.back() - inCommands);
    }
    toDns.push_back(Ms(marks.At("dns") - marks.At("begin")));
    // The 300 ms pause lies between dns and stop, which no phase spans, so it appears in no row.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    marks.Set("stop");
    service.Stop();
    marks.Set("stopped");
    for (auto& p : phases) {
      // At throws here if one of this phase's marks did not occur in this round.
      const auto from = marks.At(p.from), to = marks.At(p.to);
      p.measured += Ms(to - from);
      std::lock_guard<std::mutex> lock(commandLock);
      for (const auto& c : commandTimes)
        if (c.first >= from && c.first < to) p.commands += Ms(c.second);
    }
  }
  // Memory after all rounds, with the service stopped.
  const std::uint64_t residentIdle = bench::ResidentBytes();

  std::printf("%d rounds of connect -> ready -> stop inside the world\n\n", rounds);
  std::printf("%-32s %10s %10s %10s %9s\n", "phase (means, ms)", "measured", "fixed", "commands", "of fixed");
  for (const auto& p : phases) {
    // Sums are divided by rounds to give means; the last column shows measured against fixed, e.g.
    // 600 ms against 1000 ms fixed prints 60%.
    const double m = p.measured / rounds, c = p.commands / rounds;
    if (p.fixed > 0)
      std::printf("%-32s %10.1f %10.0f %10.1f %8.0f%%\n", p.name, m, p.fixed, c, 100.0 * m / p.fixed);
    else
      std::printf("%-32s %10.1f %10s %10.1f %9s\n", p.name, m, "-", c, "-");
  }
  // The same fixed waits as the table: 2100 ms up to ready, 2600 ms up to DNS.
  const double fixedToReady = 1000 + 400 + 300 + 400, fixedToDns = fixedToReady + 500;
  std::printf("\n%-32s %10s %10s %9s\n", "connect (median, ms)", "measured", "fixed", "of fixed");
  std::printf("%-32s %10.1f %10.0f %8.0f%%   (goal: 60%% at most)\n", "connect -> ready", Median(toReady), fixedToReady,
              100.0 * Median(toReady) / fixedToReady);
  std::printf("%-32s %10.1f %10.0f %8.0f%%\n", "  without the outside commands", Median(toReadyOwn), fixedToReady,
              100.0 * Median(toReadyOwn) / fixedToReady);
  std::printf("%-32s %10.1f %10.0f %8.0f%%\n", "connect -> DNS set", Median(toDns), fixedToDns,
              100.0 * Median(toDns) / fixedToDns);
  std::printf("\nwaits that ended by their condition (of %d):", rounds);
  {
    std::lock_guard<std::mutex> lock(endLock);
    // These counts cover only the timed rounds, because they are printed before the idle session
    // starts.
    for (const char* wait : {"xray-settle", "enable-settle", "address-settle", "route-settle", "dns-settle"})
      std::printf(" %s %d", wait, endedByCondition[wait]);
  }
  std::printf("\n");

  // One session left alone: what it costs while nothing happens.
  marks.Clear();
  // A fresh session for the idle measurement; the marks were just cleared, so Has("dns") refers to
  // this start.
  if (!service.Start(config).empty() || !world::WaitUntil([&] { return marks.Has("dns"); }, 60000)) {
    std::fprintf(stderr, "idle session: no tunnel\n");
    return 1;
  }
  // One second lets the start settle before the CPU and call baselines are taken.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu0 = bench::SessionCpuSeconds();
  const std::size_t runs0 = LineCount(xrayRuns), calls0 = standins.Calls().size();
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
  // The time actually slept is measured rather than assumed, and it divides the CPU and start
  // counts.
  const double idleSeconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
  const double cpu = bench::SessionCpuSeconds() - cpu0;
  const std::size_t runs = LineCount(xrayRuns) - runs0, calls = standins.Calls().size() - calls0;
  const std::uint64_t residentConnected = bench::ResidentBytes();
  service.Stop();

  std::printf("\nconnected and idle for %.1f s\n", idleSeconds);
  std::printf("  CPU of the session's process and its children: %.3f s (%.2f%% of one core)\n", cpu,
              idleSeconds > 0 ? 100.0 * cpu / idleSeconds : 0.0);
  std::printf("  processes started: %zu xray runs, %zu other commands (%.1f per minute)\n", runs, calls,
              idleSeconds > 0 ? 60.0 * static_cast<double>(runs + calls) / idleSeconds : 0.0);
  std::printf("resident memory: %.1f MiB before any session, %.1f MiB idle after %d sessions, %.1f MiB connected\n",
              MiB(residentBefore), MiB(residentIdle), rounds, MiB(residentConnected));
  // Prints how many times the session-end callback fired during the whole bench.
  std::printf("session-end callbacks: %d\n", ended.load());
  return 0;
}
