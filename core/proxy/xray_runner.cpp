#include "core/proxy/xray_runner.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <system_error>

#include "core/assets/asset_finder.h"
#include "core/assets/path_text.h"
#include "core/assets/temp_config.h"
#include "core/journal/journal_os.h"
#include "core/journal/session_journal.h"
#include "core/os/folders.h"
#include "core/os/wait.h"
#include "core/process/command_line.h"
#include "core/process/output_pump.h"
#include "core/proxy/core_version.h"
#include "core/proxy/delay_probe.h"
#include "core/proxy/probe_channel.h"
#include "core/proxy/proxy_config_file.h"
#include "core/proxy/proxy_config_text.h"
#include "core/proxy/system_proxy.h"
#include "core/stats/stats_api_client.h"
#include "core/stats/stats_parsers.h"
#include "core/stats/xray_api_client.h"
#include "core/text/numbers.h"

namespace corvane {

namespace {

constexpr std::uint16_t kDefaultSocksPort = 10807;
// How long a started Xray may take to open its local proxy inbound.
constexpr std::uint32_t kListenWaitMs = 10000;
constexpr char kNoLocalInbound[] =
    "The configuration has no SOCKS or HTTP inbound: proxy mode needs one to set the system proxy to.";
constexpr const char* kDefaultApiAddress = "127.0.0.1:10085";

void SleepMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool IsFile(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

bool Accepts(std::uint16_t port, int waitMs) {
  return probe::ConnectLoopback(port, std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs)) != nullptr;
}

void StartReaders(ChildProcess& child, OutputReaders& readers) {
  PipeEnd out = child.TakeStdout();
  if (out.valid()) readers.Start(PumpXrayOutput, std::move(out), "stdout");
  PipeEnd err = child.TakeStderr();
  if (err.valid()) readers.Start(PumpXrayOutput, std::move(err), "stderr");
}

}  // namespace

XrayRunner::XrayRunner() : xrayPath_(FindXrayForProxy().value_or(std::filesystem::path())) {}

XrayRunner::XrayRunner(std::filesystem::path xrayPath) : xrayPath_(std::move(xrayPath)) {}

XrayRunner::~XrayRunner() {
  Stop();
  RemoveTempConfig(configFilePath_);
}

bool XrayRunner::Start(const std::string& config, bool setSystemProxy, bool statsApiOnly) {
  Stop();
  setSystemProxy_ = setSystemProxy;
  statsApiOnly_ = statsApiOnly;
  if (!IsBalancedJson(config)) {
    std::cerr << "Invalid Xray configuration JSON" << std::endl;
    return false;
  }
  configText_ = config;
  if (const std::string refusal = Refusal(config); !refusal.empty()) {
    std::cerr << refusal << std::endl;
    return false;
  }
  if (XrayPath().empty()) {
    std::cerr << "Xray executable not found. Please ensure xray.exe is available." << std::endl;
    return false;
  }
  running_ = true;
  sessionThread_ = std::thread(&XrayRunner::RunSession, this);
  return true;
}

std::string XrayRunner::Refusal(const std::string& config) {
  // Without a local proxy inbound the system proxy would name a port nobody listens on.
  if (LocalProxyInbound(config)) return {};
  return kNoLocalInbound;
}

void XrayRunner::SetSessionEndCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  sessionEnd_ = std::move(callback);
}

void XrayRunner::RunSession() {
  // A session that ends on its own is undone at once: the system proxy must not keep
  // pointing at a dead port until somebody presses stop.
  if (!RunSessionSteps()) TearDown();
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = sessionEnd_;
  }
  if (callback) callback();
}

bool XrayRunner::RunSessionSteps() {
  std::filesystem::path path;
  // The name is in the journal before the file (the user's server and keys) is on disk.
  const bool written = WriteProxyConfigFile(configText_, path, [](const std::filesystem::path& name) {
    journal::ProcessJournal().Add(journal::FileEntry(journal::kProxyOwner, Utf8Path(name)));
  });
  configFilePath_ = path;
  if (!written) {
    std::cerr << "Failed to write Xray configuration file" << std::endl;
    return false;
  }
  if (!LaunchXray(Utf8Path(path))) {
    std::cerr << "Failed to start Xray process" << std::endl;
    return false;
  }

  auto text = ReadConfigText(path);
  if (!text) {
    std::cerr << "Warning: Failed to read actual config file, using original" << std::endl;
    text = configText_;
  }
  // Start refused a text without a local proxy inbound; the prepared file keeps it.
  const LocalInbound inbound =
      LocalProxyInbound(*text).value_or(LocalInbound{LocalProxyKind::kSocks, SocksPortOf(*text)});
  if (!WaitUntilListening(inbound.port)) {
    if (!running_) return true;  // stopped: Stop cleans up
    if (xrayProcess_ && xrayProcess_->IsAlive()) {
      std::cerr << "Xray is not listening on localhost:" << inbound.port << std::endl;
    } else {
      std::cerr << "Xray process terminated unexpectedly" << std::endl;
    }
    return false;
  }
  sessionSocksPort_ = inbound.port;
  if (setSystemProxy_) PointSystemProxy(inbound.port, inbound.kind);

  InitApiClient();
  statsThread_ = std::thread(StatsLoop, std::ref(*this));

  for (;;) {
    SleepMs(500);
    if (!running_) return true;  // whoever cleared it cleans up
    if (xrayProcess_ && !xrayProcess_->IsAlive()) break;
  }
  std::cerr << "Xray process terminated unexpectedly" << std::endl;
  return false;
}

bool XrayRunner::WaitUntilListening(std::uint16_t port) {
  return os::WaitUntil(std::chrono::milliseconds(kListenWaitMs), std::chrono::milliseconds(50),
                       [this] { return running_ && xrayProcess_ && xrayProcess_->IsAlive(); },
                       [port] { return Accepts(port, 250); }) == os::WaitEnd::kReady;
}

void XrayRunner::PointSystemProxy(std::uint16_t port, LocalProxyKind kind) {
  SystemProxyTexts texts;
  if (systemProxy_.Apply(port, kind, journal::kProxyOwner, texts)) {
    std::cerr << "System proxy set to localhost:" << port << std::endl;
  } else {
    std::cerr << "Warning: Failed to set system proxy. Proxy mode may not work correctly." << std::endl;
  }
  proxyServerText_ = std::move(texts.server);
  proxyBypassText_ = std::move(texts.bypass);
}

bool XrayRunner::LaunchXray(const std::string& configPath) {
  const std::filesystem::path xray = XrayPath();
  if (!IsFile(xray)) return false;
  std::uint16_t listenPort = 0;  // the prepared file's local inbound, once known
  try {
    PrepareProxyConfig(*this, configPath);
    if (const auto prepared = ReadConfigText(PathFromUtf8(configPath)))
      listenPort = LocalProxyInbound(*prepared).value_or(LocalInbound{LocalProxyKind::kSocks, SocksPortOf(*prepared)}).port;
    if (const auto address = DetectApiAddress(configPath)) {
      SetApiAddress(*address);
      std::cerr << "Detected Xray API address: " << *address << std::endl;
    } else {
      // A file that exposes no API: the default, not what an earlier session's file named.
      SetApiAddress(kDefaultApiAddress);
    }
  } catch (...) {
    // A failed preparation only leaves the file as it was last written.
  }

  auto child = std::make_unique<ChildProcess>();
  xrayProcess_.reset();
  const std::filesystem::path folder = xray.parent_path();
  LaunchSpec launch;
  launch.commandLine = XrayRunCommandLine(Utf8Path(xray), configPath);
  launch.workingDir = Utf8Path(folder);
  launch.output = ChildOutput::kSeparatePipes;
  launch.stdoutPipeFailure = "Failed to create stdout pipe";
  launch.stderrPipeFailure = "Failed to create stderr pipe";
  launch.hideWindow = false;
  launch.noWindow = true;
  launch.newProcessGroup = true;

  if (const auto assets = FindXrayAssetsDir(xray)) {
    std::cerr << "Found Xray assets at: " << QuotedPathForLog(*assets) << std::endl;
    if (assets->lexically_normal() != folder.lexically_normal())
      os::SetEnvPath("XRAY_LOCATION_ASSET", *assets);
  }

  unsigned long error = 0;
  // Held until its id is in the journal, so no kill of this process leaves an unknown Xray.
  launch.held = true;
  bool started = LaunchChild(launch, *child, error);
  if (started) {
    journal::ProcessJournal().Add(journal::ChildEntry(journal::kProxyOwner, child->Pid(), Utf8Path(xray)));
    started = child->Resume(error);
  }
  if (!started) {
    std::cerr << "Failed to start Xray process. Error: " << error << std::endl;
    return false;
  }
  StartReaders(*child, readers_);
  xrayProcess_ = std::move(child);

  // Xray that dies at start does so before it serves its inbound: the wait ends once it
  // serves it (or is gone, or the session stops), 500 ms at most; the liveness check decides.
  std::function<bool()> serving;
  if (listenPort != 0) serving = [listenPort] { return Accepts(listenPort, 20); };
  os::WaitUntil(std::chrono::milliseconds(500), std::chrono::milliseconds(25),
                [this] { return running_ && xrayProcess_->IsAlive(); }, serving);
  if (xrayProcess_->IsAlive()) return true;
  xrayProcess_.reset();
  return false;
}

void XrayRunner::Stop() {
  running_ = false;
  if (sessionThread_.joinable()) sessionThread_.join();
  TearDown();
}

void XrayRunner::TearDown() {
  running_ = false;
  if (statsThread_.joinable()) statsThread_.join();
  // The user's own setting comes back, unless they changed it meanwhile.
  systemProxy_.Restore();
  xrayProcess_.reset();
  // No output of this session is read afterwards: the runner (or the library) may go next.
  readers_.JoinAll();
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    apiClient_.reset();
  }
  sessionSocksPort_ = 0;
  RemoveTempConfig(configFilePath_);
  configFilePath_.clear();
  journal::ProcessJournal().Forget(journal::kProxyOwner);
  std::lock_guard<std::mutex> lock(statsMutex_);
  uplinkBytes_ = 0;
  downlinkBytes_ = 0;
}

void XrayRunner::GetTrafficStats(std::int64_t& up, std::int64_t& down) {
  std::lock_guard<std::mutex> lock(statsMutex_);
  up = uplinkBytes_;
  down = downlinkBytes_;
}

std::filesystem::path XrayRunner::XrayPath() const {
  std::lock_guard<std::mutex> lock(pathsMutex_);
  return xrayPath_;
}

std::string XrayRunner::ApiAddress() const {
  std::lock_guard<std::mutex> lock(pathsMutex_);
  return apiAddress_;
}

void XrayRunner::SetApiAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(pathsMutex_);
  apiAddress_ = address;
}

void XrayRunner::SetProbeWaitsForTest(const ProbeWaits& waits) { probeWaits_ = waits; }

std::optional<XrayApiClient> XrayRunner::ClientCopy() const {
  std::lock_guard<std::mutex> lock(clientMutex_);
  if (!apiClient_) return std::nullopt;
  return *apiClient_;
}

// --- statistics ------------------------------------------------------------------

bool XrayRunner::InitApiClient() {
  const std::string address = ApiAddress();
  std::lock_guard<std::mutex> lock(clientMutex_);
  if (!apiClient_) {
    apiClient_ = std::make_unique<XrayApiClient>();
    apiClient_->host.clear();
    apiClient_->port = 10085;
  }
  apiClient_->owner = this;
  const auto colon = address.find(':');
  if (colon == std::string::npos) {
    apiClient_->host = address;
    apiClient_->port = 10085;
    return true;
  }
  apiClient_->host = address.substr(0, colon);
  const auto number = text::ReadLeadingInt64(std::string_view(address).substr(colon + 1));
  const bool fits = number && *number >= INT32_MIN && *number <= INT32_MAX;
  apiClient_->port = fits ? static_cast<std::int32_t>(*number) : 10085;
  return true;
}

std::optional<TrafficTotals> XrayRunner::CommandTraffic() const {
  const auto client = ClientCopy();
  if (!client) return std::nullopt;
  std::map<std::string, std::int64_t> counters;
  if (!client->QueryStats(counters)) return std::nullopt;
  return SumSessionTraffic(counters);
}

void XrayRunner::PollTraffic(SessionTrafficQuery& query) {
  const auto totals = query.Poll();
  if (!totals) return;
  std::lock_guard<std::mutex> lock(statsMutex_);
  uplinkBytes_ = totals->uplink;
  downlinkBytes_ = totals->downlink;
}

void StatsLoop(XrayRunner& engine) {
  // The API address the client was set up with; the command stays the way back.
  std::string address;
  if (const auto client = engine.ClientCopy()) address = client->host + ":" + std::to_string(client->port);
  SessionTrafficQuery query(
      address, [&engine] { return engine.CommandTraffic(); },
      [](const std::string& line) { std::cerr << ("XrayRunner: " + line + "\n") << std::flush; },
      [&engine] { return engine.running_.load(); });
  while (engine.running_) {
    engine.PollTraffic(query);
    // One second between polls, cut short when the session ends so Stop need not wait it out.
    for (int slice = 0; slice < 20 && engine.running_; ++slice) SleepMs(50);
  }
}

// --- delay probes and core version -----------------------------------------------

std::int32_t XrayRunner::GetServerDelay(const std::string& config, const std::string& url) {
  if (!IsBalancedJson(config)) return -1;
  std::filesystem::path xray;
  {
    std::lock_guard<std::mutex> lock(pathsMutex_);
    if (xrayPath_.empty()) xrayPath_ = FindXrayForProxy().value_or(std::filesystem::path());
    xray = xrayPath_;
  }
  if (xray.empty()) return -1;
  std::filesystem::path file;
  if (!WriteProxyConfigFile(config, file)) return -1;
  try {
    PrepareProxyConfig(*this, file);
  } catch (...) {
    // The probe goes on with the file as it is.
  }
  auto text = ReadConfigText(file);
  if (!text || text->empty()) text = config;
  const std::uint16_t port = SocksPortOf(*text);

  const std::filesystem::path folder = xray.parent_path();
  os::SetEnvPath("XRAY_LOCATION_ASSET", folder);
  LaunchSpec launch;
  launch.commandLine = XrayRunCommandLine(Utf8Path(xray), Utf8Path(file));
  launch.workingDir = Utf8Path(folder);
  launch.output = ChildOutput::kDiscard;
  launch.hideWindow = true;
  launch.noWindow = true;
  ChildProcess instance;
  unsigned long error = 0;
  if (!LaunchChild(launch, instance, error)) {
    RemoveTempConfig(file);
    return -1;
  }
  SleepMs(probeWaits_.warmUpMs);
  const std::int32_t result = ProbeDelay(port, url, probeWaits_.phaseMs);
  instance.TerminateAndWait(0, probeWaits_.instanceEndMs);
  RemoveTempConfig(file);
  return result;
}

std::int32_t XrayRunner::GetConnectedServerDelay(const std::string& url) {
  const auto client = ClientCopy();
  if (!client || !client->owner) return -1;
  // The port the running Xray really listens on; the given text's port when unknown.
  std::uint16_t port = sessionSocksPort_;
  if (port == 0) port = configText_.empty() ? kDefaultSocksPort : SocksPortOf(configText_);
  return ProbeDelay(port, url, probeWaits_.phaseMs);
}

std::string XrayRunner::GetCoreVersion() {
  if (const auto client = ClientCopy()) {
    std::string version = client->QueryVersion();
    if (!version.empty()) return version;
  }
  const std::filesystem::path xray = XrayPath();
  if (IsFile(xray)) {
    std::string output;
    if (RunVersionCommand(VersionCommandLine(NarrowPath(xray)), output)) {
      if (auto number = FindXrayVersionNumber(output)) return *number;
    }
  }
  return "Unknown";
}

}  // namespace corvane
