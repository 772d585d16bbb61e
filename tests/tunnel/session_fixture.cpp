#include "tests/tunnel/session_fixture.h"

#include <algorithm>
#include <thread>

#include "core/net/address_text.h"
#include "core/net/loopback_port.h"
#include "core/os/folders.h"
#include "core/process/hidden_command.h"
#include "core/process/tunnel_children.h"
#include "tests/standins/standin_os.h"

namespace corvane::testing {

namespace fs = std::filesystem;

// Polls every 10 ms until the deadline, then checks once more, so a condition that turns true
// during the last sleep still counts; with ms of 0 the loop is skipped and only that final check
// runs.
bool Eventually(const std::function<bool()>& condition, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

void Events::Add(std::string event) {
  std::lock_guard<std::mutex> lock(lock_);
  events_.push_back(std::move(event));
}

std::vector<std::string> Events::All() const {
  std::lock_guard<std::mutex> lock(lock_);
  return events_;
}

std::size_t Events::Size() const {
  std::lock_guard<std::mutex> lock(lock_);
  return events_.size();
}

// Strips the prefix from each match, so With("cmd:") yields bare command texts ready to compare
// with the netsh constants.
std::vector<std::string> Events::With(const std::string& prefix, std::size_t from) const {
  std::vector<std::string> out;
  // Takes one snapshot under the lock and scans the copy, so events added meanwhile are not seen
  // and the lock is not held during the scan.
  const auto all = All();
  for (std::size_t i = from; i < all.size(); ++i)
    if (all[i].rfind(prefix, 0) == 0) out.push_back(all[i].substr(prefix.size()));
  return out;
}

bool Events::Has(const std::string& event, std::size_t from) const { return IndexOf(event, from) != std::string::npos; }

// The returned index counts from the start of the whole list, not from `from`, so it can be passed
// as `from` to the next search to check an order of events.
std::size_t Events::IndexOf(const std::string& event, std::size_t from) const {
  const auto all = All();
  for (std::size_t i = from; i < all.size(); ++i)
    if (all[i] == event) return i;
  return std::string::npos;
}

// The meta block is written only when panelHost or subnets is non-empty; with subnets {"a", "b"}
// the list reads ["a", "b"], the first entry opening with a quote and later ones with a comma
// first. Values are concatenated without escaping, so a value holding a quote changes the JSON's
// shape.
std::string ClientConfig(int socksPort, const std::string& server, const std::string& panelHost,
                         const std::vector<std::string>& subnets, const std::string& extraTopLevel) {
  std::string meta;
  if (!panelHost.empty() || !subnets.empty()) {
    meta = "  \"corvaneMeta\": {\n    \"panelHost\": \"" + panelHost + "\",\n    \"bypassSubnets\": [";
    for (std::size_t i = 0; i < subnets.size(); ++i) meta += (i ? ", \"" : "\"") + subnets[i] + "\"";
    meta += "]\n  },\n";
  }
  // extraTopLevel is pasted right after meta and before "log", so it must end with ",\n" to keep
  // the object valid, as the callers' fault lines do.
  return "{\n" + meta + extraTopLevel +
         "  \"log\": {\"loglevel\": \"warning\"},\n"
         "  \"dns\": {\"servers\": [\"9.9.9.9\"]},\n"
         "  \"policy\": {\"levels\": {\"0\": {\"handshake\": 4}}},\n"
         "  \"inbounds\": [\n"
         "    {\"tag\": \"socks-in\", \"port\": " + std::to_string(socksPort) + ", \"listen\": \"127.0.0.1\",\n"
         "     \"protocol\": \"socks\", \"settings\": {\"udp\": true}},\n"
         "    {\"port\": 1, \"listen\": \"127.0.0.1\", \"protocol\": \"http\", \"tag\": \"http-in\"}\n"
         "  ],\n"
         "  \"outbounds\": [\n"
         "    {\"tag\": \"proxy\", \"protocol\": \"vless\",\n"
         "     \"settings\": {\"vnext\": [{\"address\": \"" + server + "\", \"port\": 443,\n"
         "       \"users\": [{\"id\": \"00000000-0000-4000-8000-000000000000\", \"encryption\": \"none\"}]}]},\n"
         "     \"streamSettings\": {\"network\": \"tcp\", \"security\": \"tls\"}},\n"
         "    {\"tag\": \"direct\", \"protocol\": \"freedom\"}\n"
         "  ],\n"
         "  \"routing\": {\"domainStrategy\": \"AsIs\", \"rules\": [\n"
         "    {\"type\": \"field\", \"ip\": [\"geoip:private\"], \"outboundTag\": \"direct\"}\n"
         "  ]}\n"
         "}\n";
}

SessionTest::SessionTest() {
  // Empty asset files let the preflight checks pass by default; PreflightFailuresStartNothing
  // deletes some and writes them back after each case.
  for (const char* asset : {"geoip.dat", "geosite.dat", "wintun.dll"}) WriteFileBytes(world_.bin() / asset, "");
  const fs::path temp = world_.root() / "temp";
  fs::create_directories(temp);
  // Points all three temp variables at the world's temp folder, so the engine's temporary configs
  // land where TempConfigs looks; the ScopedEnv objects live as long as the fixture.
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) env_.push_back(std::make_unique<ScopedEnv>(name, temp.string()));
  env_.push_back(std::make_unique<ScopedEnv>("CORVANE_TUN2SOCKS_PRIVATE_NETNS", std::string("1")));
  // One free port per fixture; ClientConfig and the SOCKS probe both use it.
  socksPort_ = FreeLoopbackPort();
}

// Setting stopBegan_ and waking the hold first releases a session thread parked in onWait instead
// of leaving it to its 60 s limit while service_ is being destroyed.
SessionTest::~SessionTest() {
  {
    std::lock_guard<std::mutex> lock(holdLock_);
    stopBegan_ = true;
  }
  holdCv_.notify_all();
  // Resetting service_ here runs while world_, net_ and events_ still exist, which every hook
  // reaches through `this`.
  service_.reset();
}

// Each hook captures `this`, so the fixture must outlive service_. `adjust` runs after all
// defaults are set, so a test can replace a hook or wrap it by copying the old one first.
void SessionTest::MakeService(const std::function<void(tunnel::SessionEnv&)>& adjust) {
  tunnel::SessionEnv env;
  env.findXray = [this] { return std::optional<fs::path>(world_.xray()); };
  env.findTun2Socks = [this] { return std::optional<fs::path>(world_.tun2socks()); };
  env.runCommand = [this](const std::string& command, std::uint32_t timeoutMs, bool logFailure) {
    events_.Add("cmd:" + command);
    // These prefix counts drive the probes below: with addressCommandsLost = 1 the first
    // set-address leaves adapterHasAddress false (1 > 1 fails) and the second makes it true (2 >
    // 1).
    if (command.rfind("netsh interface ip set address name=\"Corvane\"", 0) == 0) ++net_.addressCommands;
    if (command.rfind("netsh interface ip add route 0.0.0.0/0 \"Corvane\"", 0) == 0) ++net_.routeCommands;
    // Commands are only recorded unless runCommands_ is set; then they also run through
    // RunHiddenCommand and its result is returned.
    return runCommands_ ? RunHiddenCommand(command, timeoutMs, logFailure) : true;
  };
  // Serves as the mark that a Stop or Abort has begun: if a session is held, it sets stopBegan_
  // and wakes it.
  env.killStaleProcesses = [this] {
    events_.Add("kill-stale");
    {
      std::lock_guard<std::mutex> lock(holdLock_);
      // The held_ check keeps an earlier kill-stale from setting stopBegan_ before the hold, which
      // would let the hold return at once.
      if (held_) stopBegan_ = true;
    }
    holdCv_.notify_all();
  };
  // echoResolver hands any name back unchanged; dotted IPv4 text passes through; other names map
  // through net_.names, and an unknown name yields an empty string.
  env.resolveIPv4 = [this](const std::string& host) {
    if (net_.echoResolver) return host;
    if (LooksLikeIPv4(host)) return host;
    std::lock_guard<std::mutex> lock(net_.lock);
    const auto found = net_.names.find(host);
    return found == net_.names.end() ? std::string() : found->second;
  };
  env.adapterPresent = [this] { return net_.adapterAppears.load(); };
  env.adapterHasAddress = [this] { return net_.addressSticks && net_.addressCommands > net_.addressCommandsLost; };
  env.addressUsable = env.adapterHasAddress;
  env.adapterUp = [this] { return net_.adapterAppears && net_.adapterUp; };
  env.socksAccepting = [](std::uint16_t port) { return LoopbackPortAccepts(port, 20); };
  env.defaultRoutePresent = [this] { return net_.routeWins && net_.routeCommands > net_.routeCommandsLost; };
  env.bestRouteUsesTunnel = [] { return false; };
  env.ipv6DefaultRoutePresent = [this] { return net_.ipv6Default.load(); };
  env.physicalGateway = [this] {
    std::lock_guard<std::mutex> lock(net_.lock);
    return net_.gateway;
  };
  // An empty gateway still comes back as a present, empty optional.
  env.physicalGatewayNow = [this] {
    std::lock_guard<std::mutex> lock(net_.lock);
    return std::optional<std::string>(net_.gateway);
  };
  env.hostRouteVia = [this](const std::string&, const std::string&) { return net_.bypassRouteSticks.load(); };
  env.writeDiagnostics = [this](const std::string& gateway, const std::string& server) {
    events_.Add("diag:" + gateway + "|" + server);
  };
  env.releaseAdapter = [this] { events_.Add("release"); };
  env.ensureAdapter = [this] { events_.Add("ensure"); };
  env.err = [this](const std::string& line) { events_.Add("err:" + line); };
  env.log = [this](const std::string& line) { events_.Add("log:" + line); };
  env.waitDivisor = 10;
  // Records every wait; only the first arrival at holdAt_ parks, after setting held_ and waking
  // WaitHeld, and it waits at most 60 s for stopBegan_.
  env.onWait = [this](const char* wait) {
    events_.Add(std::string("wait:") + wait);
    std::unique_lock<std::mutex> lock(holdLock_);
    // held_ makes the hold one-shot: a later wait of the same name passes straight through.
    if (holdAt_ != wait || held_) return;
    held_ = true;
    holdCv_.notify_all();
    holdCv_.wait_for(lock, std::chrono::seconds(60), [&] { return stopBegan_; });
  };
  env.onWaitEnded = [this](const char* wait, os::WaitEnd how) {
    // Any WaitEnd other than kReady and kStopped is recorded as "timeout".
    const char* name = how == os::WaitEnd::kReady ? "ready" : how == os::WaitEnd::kStopped ? "stopped" : "timeout";
    events_.Add(std::string("end:") + wait + ":" + name);
  };
  if (adjust) adjust(env);
  service_ = std::make_unique<VpnService>(env);
  service_->SetSessionEndCallback([this] {
    events_.Add("callback");
    ++callbacks_;
  });
}

std::string SessionTest::StartDefault() {
  {
    std::lock_guard<std::mutex> lock(net_.lock);
    net_.names["vpn.example.test"] = "203.0.113.10";
    net_.names["panel.example.test"] = "198.51.100.7";
  }
  return service_->Start(ClientConfig(socksPort_, "vpn.example.test", "panel.example.test",
                                      {"192.168.0.0/16", "172.16.0.0/12", "10.10.0.5", "10.20.0.0/abc"}));
}

bool SessionTest::WaitReady() { return Eventually([&] { return service_->IsTunnelReady(); }); }

bool SessionTest::WaitCallbacks(int n) { return Eventually([&] { return callbacks_.load() >= n; }); }

// Returns false if no session reaches holdAt_ within 30 s.
bool SessionTest::WaitHeld() {
  std::unique_lock<std::mutex> lock(holdLock_);
  return holdCv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
}

std::vector<std::string> SessionTest::Commands(std::size_t from) const { return events_.With("cmd:", from); }

// The error_code overload makes a missing folder yield an empty list instead of throwing.
std::vector<std::string> SessionTest::TempConfigs() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(world_.root() / "temp" / "tessarine_vpn", ec))
    names.push_back(entry.path().filename().string());
  return names;
}

// A process counts only if its image path, in ComparablePath form, starts with the world root; an
// empty image matches every such process.
std::vector<std::uint32_t> SessionTest::WorldProcesses(const std::string& image) const {
  std::vector<std::uint32_t> pids;
  const std::string scope = standin::ComparablePath(world_.root().string());
  for (const auto& p : standin::ListProcesses()) {
    if (standin::ComparablePath(p.imagePath).rfind(scope, 0) != 0) continue;
    if (image.empty() || standin::ComparablePath(p.imageName) == image) pids.push_back(p.pid);
  }
  return pids;
}

void SessionTest::KillWorldProcesses(const std::string& image) {
  for (const auto pid : WorldProcesses(image)) standin::KillProcess(pid);
}

}  // namespace corvane::testing
