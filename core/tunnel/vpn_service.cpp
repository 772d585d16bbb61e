/*
 * Runs one tunnel session at a time. Start stops any earlier session, reads the metadata block out
 * of the configuration under stateLock, zeroes the traffic totals, checks that the executables and
 * their side files exist, and launches RunSession on its own thread. That thread writes and
 * validates the rewritten configuration, starts Xray, waits for its SOCKS inbound, starts
 * Tun2Socks, waits for the adapter, configures the network, and then monitors until running turns
 * false, when Teardown undoes everything. Abort shares the running flag and stateLock with the
 * session thread: each child start and network step checks running under the lock. The public
 * VpnService methods forward to Impl and swallow every exception.
 */
#include "core/tunnel/vpn_service.h"

#include <algorithm>
#include <chrono>

#include "core/assets/asset_finder.h"
#include "core/assets/path_text.h"
#include "core/assets/temp_config.h"
#include "core/journal/session_journal.h"
#include "core/text/api_address.h"
#include "core/tunnel/endpoint_discovery.h"
#include "core/tunnel/tunnel_config.h"
#include "core/tunnel/vpn_service_impl.h"

namespace corvane {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Empty when every side file is present; otherwise the message for the first missing group, with
// the geo files checked before wintun.dll.
std::string MissingAssetMessage(const fs::path& xrayPath) {
  const fs::path folder = xrayPath.parent_path();
  if (!assets::Exists(folder / "geoip.dat") || !assets::Exists(folder / "geosite.dat"))
    return "geoip.dat / geosite.dat missing in the xray folder next to corvane.exe.";
  if (!assets::Exists(folder / "wintun.dll")) return "wintun.dll missing in the xray folder next to corvane.exe.";
  return {};
}

}  // namespace

VpnService::Impl::Impl(tunnel::SessionEnv environment) : env(std::move(environment)) {
  // Scaled divides every wait by waitDivisor, so clamping to 1 keeps that division defined and
  // gives each wait its full length.
  if (env.waitDivisor < 1) env.waitDivisor = 1;
  // Each child is in the journal before it runs.
  children.recordChild = [](std::uint32_t pid, const fs::path& image) {
    journal::ProcessJournal().Add(journal::ChildEntry(journal::kTunnelOwner, pid, Utf8Path(image)));
  };
  // Start looks both executables up again, so these lookups only feed the log lines below.
  children.xrayPath = env.findXray().value_or(fs::path());
  env.err(children.xrayPath.empty() ? "VpnService: WARNING - Xray executable not found!"
                                    : "VpnService: Found Xray executable at: " + QuotedPathForLog(children.xrayPath));
  children.tun2socksPath = env.findTun2Socks().value_or(fs::path());
  env.err(children.tun2socksPath.empty()
              ? "VpnService: WARNING - Tun2Socks executable not found!"
              : "VpnService: Found Tun2Socks executable at: " + QuotedPathForLog(children.tun2socksPath));
}

// Returns an empty string once the session thread is launched; otherwise the message to show the
// user.
std::string VpnService::Impl::Start(const std::string& config) {
  // Stop joins the earlier session's threads and cleans up, so nothing reads the fields
  // overwritten below.
  Stop();
  // No other thread of this engine runs now: Stop joined them.
  {
    std::lock_guard<std::mutex> lock(stateLock);
    configText = config;
    // ParseTunnelMeta removes the block from configText, so every later reader of the stored text
    // sees it without the block.
    const TunnelMeta meta = ParseTunnelMeta(configText);
    panelHost = meta.panelHost;
    bypassSubnets = meta.bypassSubnets;
    bypassedHosts.clear();
  }
  tunnelReady = false;
  {
    // Every session counts from 0; the last session's totals stay readable until here.
    std::lock_guard<std::mutex> lock(statsMutex);
    uplinkBytes = 0;
    downlinkBytes = 0;
  }
  children.xrayPath = env.findXray().value_or(fs::path());
  children.tun2socksPath = env.findTun2Socks().value_or(fs::path());

  if (children.xrayPath.empty()) {
    env.err("Xray executable not found.");
    return "xray.exe not found. Place it in the xray folder next to corvane.exe (with geoip.dat and geosite.dat).";
  }
  if (children.tun2socksPath.empty()) {
    env.err("Tun2Socks executable not found.");
    return "tun2socks.exe not found. Place it in the xray folder next to corvane.exe (with wintun.dll).";
  }
  if (std::string missing = MissingAssetMessage(children.xrayPath); !missing.empty()) return missing;

  // running is set before the thread starts: the thread's first locked step would otherwise find
  // it false and end the session at once.
  env.releaseAdapter();
  running = true;
  sessionThread = std::thread(&Impl::RunSession, this);
  return {};
}

// Abort runs first so the threads leave their waits; the journal forgets the session's entries
// only after cleanup has undone them.
void VpnService::Impl::Stop() {
  Abort();
  if (sessionThread.joinable()) sessionThread.join();
  if (statsThread.joinable()) statsThread.join();
  if (watchThread.joinable()) watchThread.join();
  RemoveTempConfig(configFilePath);
  journal::ProcessJournal().Forget(journal::kTunnelOwner);
}

// Abort does not join, so another thread may call it while the session runs; every wait notices
// the cleared flag within one slice.
void VpnService::Impl::Abort() {
  tunnelReady = false;
  running = false;
  WakeWatcher();
  {
    // Taken once here so a session step that began before the flag turned is finished and
    // none begins after; tunnelReady cannot turn true again either.
    std::lock_guard<std::mutex> lock(stateLock);
    tunnelReady = false;
  }
  // StopChildren and CleanupNetwork each take stateLock, so Abort holds no lock while calling
  // them.
  StopChildren();
  env.killStaleProcesses();
  CleanupNetwork();
}

void VpnService::Impl::Destroy() {
  Stop();
  RemoveTempConfig(configFilePath);
}

void VpnService::Impl::GetTrafficStats(std::int64_t& up, std::int64_t& down) {
  std::lock_guard<std::mutex> lock(statsMutex);
  up = uplinkBytes;
  down = downlinkBytes;
}

void VpnService::Impl::SetSessionEndCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(callbackLock);
  sessionEndCallback = std::move(callback);
}

// --- session thread ------------------------------------------------------------------

void VpnService::Impl::RunSession() {
  try {
    RunSessionSteps();
  } catch (...) {
    // Nothing leaves the thread: what was set up is undone and the session ends as a failure.
    running = false;
    try {
      Teardown();
    } catch (...) {
    }
  }
  // Both the normal path and the failure path reach EndSession, so the callback runs once per
  // session, whether it succeeded or not.
  EndSession();
}

void VpnService::Impl::EndSession() {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(callbackLock);
    // The callback is copied under the lock and called outside it, so a callback that calls
    // SetSessionEndCallback cannot deadlock on callbackLock.
    callback = sessionEndCallback;
  }
  if (!callback) return;
  try {
    callback();
  } catch (...) {
  }
}

void VpnService::Impl::RunSessionSteps() {
  std::string prepared;
  {
    std::string panel;
    {
      std::lock_guard<std::mutex> lock(stateLock);
      // Only the panel host is copied under the lock; configText is written only by Start, which
      // has joined any earlier session thread first.
      panel = panelHost;
    }
    prepared = PrepareTunnelConfig(panel, configText, env.err, env.log);
  }
  // A configuration with its own API inbound keeps it; the rewrite adds one only when none is there.
  apiAddress = ApiAddressFromText(prepared).value_or(kTunnelApiAddress);
  fs::path path;
  // The name is in the journal before the file (the user's server and keys) is on disk.
  const bool written = WriteTunnelConfigFile(prepared, path, [](const fs::path& name) {
    journal::ProcessJournal().Add(journal::FileEntry(journal::kTunnelOwner, Utf8Path(name)));
  });
  // Nothing has been started yet, so the session ends without Teardown.
  if (!written) {
    env.err("Failed to write Xray config for VPN");
    running = false;
    return;
  }
  configFilePath = path;
  const std::string narrowConfig = NarrowPath(path);

  const bool valid = children.ValidateXrayConfig(narrowConfig);
  // A stop ends a validation that hangs (its xray.exe is killed): that is no verdict.
  if (!running) return;
  if (!valid) {
    env.err("Injected Xray config failed validation");
    env.log("Injected Xray config failed validation");
    running = false;
    return;
  }

  bool started = false;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    // Abort clears running before taking stateLock, so Xray either starts before Abort's
    // StopChildren, which then stops it, or does not start at all.
    if (!running) return;
    started = children.StartXray(narrowConfig);
  }
  if (!started) {
    env.err("Failed to start Xray for VPN");
    running = false;
    return;
  }
  env.err("VPN Service: Xray started successfully");
  // Settled once Xray serves its SOCKS inbound, or once it is gone (the adapter wait says so).
  std::function<bool()> xrayUp;
  // Without a socksAccepting probe, xrayUp stays empty and this wait becomes a plain sleep of 1000
  // ms, scaled.
  if (env.socksAccepting) {
    // The port is found here with a silent sink; the lookup a few lines down uses env.err, so its
    // progress lines are written only once.
    const std::uint16_t port = FindSocksPort(configText, [](const std::string&) {});
    xrayUp = [this, port] { return ChildDied(children.xrayProcess) || env.socksAccepting(port); };
  }
  if (!WaitWhileRunning(1000, "xray-settle", xrayUp) || !running) return Teardown();

  const std::uint16_t socksPort = FindSocksPort(configText, env.err);
  {
    std::unique_lock<std::mutex> lock(stateLock);
    if (!running) {
      lock.unlock();
      return Teardown();
    }
    started = children.StartTun2Socks(socksPort);
  }
  // Teardown also stops the Xray that is already running; running turns false only after it.
  if (!started) {
    env.err("Failed to start Tun2Socks");
    Teardown();
    running = false;
    return;
  }
  if (!running) return Teardown();

  // ConfigureTunnelNetwork runs only once the adapter exists.
  if (!WaitForAdapter() || !ConfigureTunnelNetwork()) {
    Teardown();
    running = false;
    return;
  }

  // The statistics and watcher threads start only after the network is configured. Monitor blocks
  // until running turns false, and both threads are joined here, before the session thread ends.
  statsThread = std::thread(&Impl::PollTunnelTraffic, this);
  watchThread = std::thread(&Impl::WatchPhysicalNetwork, this);
  Monitor();
  // tunnelReady turns false and the watcher is woken before Teardown changes the routes beneath
  // them.
  tunnelReady = false;
  WakeWatcher();
  Teardown();
  if (statsThread.joinable()) statsThread.join();
  if (watchThread.joinable()) watchThread.join();
}

bool VpnService::Impl::WaitForAdapter() {
  env.err("VPN Service: Waiting for Corvane adapter...");
  if (env.onWait) env.onWait("adapter");
  // With waitDivisor 4, the deadline is 5000 ms and the polls below are 50 ms apart.
  const auto deadline = Clock::now() + std::chrono::milliseconds(Scaled(20000));
  for (;;) {
    if (Clock::now() >= deadline) {
      // At the deadline, an adapter that is present still counts, but only while Tun2Socks is
      // alive.
      if (env.adapterPresent()) {
        std::lock_guard<std::mutex> lock(stateLock);
        if (children.tun2socksProcess && children.tun2socksProcess->IsAlive()) return true;
      }
      break;
    }
    if (!running) break;
    if (ChildDied(children.xrayProcess)) {
      env.err("VPN Service: Xray exited before Corvane adapter appeared");
      break;
    }
    if (ChildDied(children.tun2socksProcess)) {
      env.err("VPN Service: Tun2Socks exited before Corvane adapter appeared");
      break;
    }
    if (env.adapterPresent()) return true;
    std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds(Scaled(200)));
  }
  env.err("VPN Service: Corvane adapter did not appear in time");
  env.log("Corvane adapter did not appear within 20s");
  return false;
}

void VpnService::Impl::Monitor() {
  if (env.onWait) env.onWait("monitor");
  int adapterMisses = 0;
  while (running) {
    if (ChildDied(children.xrayProcess)) {
      env.err("Xray process exited unexpectedly");
      env.log("Xray process exited unexpectedly");
      running = false;
      break;
    }
    if (ChildDied(children.tun2socksProcess)) {
      env.err("Tun2Socks process exited unexpectedly");
      env.log("Tun2Socks process exited unexpectedly");
      running = false;
      break;
    }
    // adapterMisses persists across iterations so that AdapterVanished can count consecutive
    // misses.
    if (AdapterVanished(adapterMisses)) {
      running = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(Scaled(500)));
  }
}

void VpnService::Impl::Teardown() {
  tunnelReady = false;
  StopChildren();
  env.killStaleProcesses();
  CleanupNetwork();
}

bool VpnService::Impl::ChildDied(const std::unique_ptr<ChildProcess>& child) {
  std::lock_guard<std::mutex> lock(stateLock);
  // A child that was never started (null) does not count as died.
  return child && !child->IsAlive();
}

void VpnService::Impl::StopChildren() {
  std::lock_guard<std::mutex> lock(stateLock);
  children.StopChildren();
}

std::uint32_t VpnService::Impl::Scaled(std::uint32_t ms) const {
  // Integer division: with waitDivisor 3, 1000 ms becomes 333 ms.
  return ms / static_cast<std::uint32_t>(env.waitDivisor);
}

bool VpnService::Impl::SleepWhileRunning(std::uint32_t ms, const char* wait) { return WaitWhileRunning(ms, wait, {}); }

bool VpnService::Impl::WaitWhileRunning(std::uint32_t ms, const char* wait, const std::function<bool()>& ready) {
  if (wait && env.onWait) env.onWait(wait);
  // A stop is seen within 100 ms in every wait; a condition is looked at every 25 ms.
  const std::uint32_t slice = ready ? std::min<std::uint32_t>(25, Scaled(100)) : Scaled(100);
  const os::WaitEnd end = os::WaitUntil(std::chrono::milliseconds(Scaled(ms)), std::chrono::milliseconds(slice),
                                        [this] { return running.load(); }, ready);
  if (wait && env.onWaitEnded) env.onWaitEnded(wait, end);
  // The result is running, not whether `ready` held, so a condition that timed out still returns
  // true; callers check the state they need afterwards.
  return running;
}

// --- the public face: nothing thrown inside reaches the caller -----------------------

VpnService::VpnService() : VpnService(tunnel::SystemSessionEnv()) {}

VpnService::VpnService(const tunnel::SessionEnv& env) : impl_(std::make_unique<Impl>(env)) {}

VpnService::~VpnService() {
  try {
    impl_->Destroy();
  } catch (...) {
  }
}

std::string VpnService::Start(const std::string& config) {
  try {
    return impl_->Start(config);
  } catch (...) {
    // A throw can come after running was set, so it is cleared to keep later checks from treating
    // the session as started.
    impl_->running = false;
    return "Failed to start the VPN session.";
  }
}

void VpnService::Stop() {
  try {
    impl_->Stop();
  } catch (...) {
  }
}

void VpnService::Abort() {
  try {
    impl_->Abort();
  } catch (...) {
  }
}

bool VpnService::IsTunnelReady() const { return impl_->IsTunnelReady(); }

void VpnService::GetTrafficStats(std::int64_t& up, std::int64_t& down) {
  try {
    impl_->GetTrafficStats(up, down);
  } catch (...) {
  }
}

void VpnService::SetSessionEndCallback(std::function<void()> callback) {
  try {
    impl_->SetSessionEndCallback(std::move(callback));
  } catch (...) {
  }
}

}  // namespace corvane
