// The request client and service control against real servers: the service program in
// console mode, or a server in this process that misbehaves on purpose. The service manager
// is a scripted stand-in that starts and stops the console-mode program.
#include "client/vpn_ipc_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "client/service_manager.h"
#include "tests/service/service_fixture.h"

namespace corvane::ipc {
namespace {

using corvane::testing::ServiceProcess;
using corvane::testing::TunnelLogHasLine;
using corvane::testing::TunnelLogLines;
using namespace std::chrono_literals;

constexpr char kInvalid[] = "Invalid VPN configuration. The server config could not be parsed.";

// A service manager the test scripts: what exists, what may be opened, and what start and
// stop do (by default: run the real service program in console mode, and end it).
class ScriptedManager final : public ServiceManager {
 public:
  explicit ScriptedManager(std::function<std::unique_ptr<ServiceProcess>()> launch) : launch_(std::move(launch)) {
    SetServiceManagerForTest(this);
  }
  ~ScriptedManager() override {
    SetServiceManagerForTest(nullptr);
    if (stopper_.joinable()) stopper_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    process_.reset();
  }

  std::unique_ptr<ServiceManagerConnection> Connect() override {
    if (connectFailsFrom >= 0 && connects_.fetch_add(1) >= connectFailsFrom) return nullptr;
    return std::make_unique<Connection>(*this);
  }

  // Script.
  bool installed = true;
  unsigned deniedRights = 0;
  int connectFailsFrom = -1;               // the n-th connection (from 0) and later fail
  unsigned long startError = 0;            // StartServiceW's error, 0 for success
  bool startReachesRunning = true;
  unsigned long pidWithoutProcess = 0;     // the service's process when start runs nothing
  int stopTakesMs = 0;                     // stop pending this long before stopped
  std::atomic<ServiceState> state{ServiceState::kStopped};
  std::atomic<unsigned long> pid{0};
  std::atomic<int> starts{0}, stops{0}, startRightOpens{0};

  void RunProcess() {
    std::lock_guard<std::mutex> lock(mutex_);
    process_ = launch_();
    pid = process_ ? process_->pid() : pidWithoutProcess;
    state = ServiceState::kRunning;
  }

 private:
  class Service final : public ServiceHandle {
   public:
    explicit Service(ScriptedManager& m) : m_(m) {}
    bool Query(ServiceStatusInfo& status) override {
      status.state = m_.state.load();
      status.processId = m_.pid.load();
      return true;
    }
    bool Start(unsigned long& error) override {
      m_.starts.fetch_add(1);
      if (m_.state.load() == ServiceState::kStopPending) {
        error = 1056;  // the manager refuses to start a service that has not stopped yet
        return false;
      }
      if (m_.startError != 0) {
        error = m_.startError;
        if (m_.startError == 1056) m_.state = ServiceState::kRunning;
        return false;
      }
      if (m_.startReachesRunning) m_.RunProcess();
      return true;
    }
    void SendStop() override {
      m_.stops.fetch_add(1);
      if (m_.stopTakesMs <= 0) {
        m_.EndProcess();
        return;
      }
      m_.state = ServiceState::kStopPending;
      m_.stopper_ = std::thread([&m = m_] {
        std::this_thread::sleep_for(std::chrono::milliseconds(m.stopTakesMs));
        m.EndProcess();
      });
    }

   private:
    ScriptedManager& m_;
  };
  class Connection final : public ServiceManagerConnection {
   public:
    explicit Connection(ScriptedManager& m) : m_(m) {}
    std::unique_ptr<ServiceHandle> OpenService(unsigned rights) override {
      if (!m_.installed || (rights & m_.deniedRights)) return nullptr;
      if (rights & kStartService) m_.startRightOpens.fetch_add(1);
      return std::make_unique<Service>(m_);
    }

   private:
    ScriptedManager& m_;
  };

  void EndProcess() {
    std::lock_guard<std::mutex> lock(mutex_);
    process_.reset();
    pid = 0;
    state = ServiceState::kStopped;
  }

  std::function<std::unique_ptr<ServiceProcess>()> launch_;
  std::thread stopper_;
  std::mutex mutex_;
  std::unique_ptr<ServiceProcess> process_;
  std::atomic<int> connects_{0};
};

// A server in this process that answers every request with `reply`, or (kCloses) closes
// after reading the request. Counts what it received.
constexpr char kCloses[] = "\x01closes";
class OddServer {
 public:
  explicit OddServer(std::string reply) : reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      // Like the service, the next instance exists before a client is served: a gap would
      // fail a client at random and could leave the stop wake-up with nobody to reach.
      auto instance = CreatePipeInstance(kPipeName, {}, nullptr);
      if (!instance) {
        ready_ = true;
        return;
      }
      ready_ = true;
      while (!stop_) {
        auto connection = instance->WaitForClient(nullptr);
        if (!connection || stop_) return;
        PipeCreateOptions more;
        more.firstInstance = false;
        instance = CreatePipeInstance(kPipeName, more, nullptr);
        if (!instance) return;
        std::uint32_t code = 0;
        std::string payload;
        if (!ReadU32(*connection, code) || !ReadFrame(*connection, payload)) continue;
        requests_.fetch_add(1);
        if (reply_ != kCloses) {
          const std::string frame = EncodeFrame(reply_);
          WriteAll(*connection, frame.data(), frame.size());
          connection->Flush();
        }
      }
    });
    while (!ready_) std::this_thread::sleep_for(1ms);
  }
  ~OddServer() {
    stop_ = true;
    WakePipeServer(kPipeName);
    thread_.join();
  }
  int requests() const { return requests_.load(); }

 private:
  std::string reply_;
  std::atomic<bool> stop_{false}, ready_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class RequestClient : public corvane::testing::ServiceFixture {
 protected:
  std::unique_ptr<ServiceProcess> Launch() { return StartConsoleService(); }
  std::size_t LogMark() { return TunnelLogLines().size(); }
};

TEST_F(RequestClient, NoPipeIsNotResponding) {
  const std::size_t from = LogMark();
  std::string error;
  EXPECT_FALSE(VpnIpcClient::Stop(&error));
  EXPECT_EQ(error, "Corvane tunnel service is not responding.");
  EXPECT_TRUE(TunnelLogHasLine("IPC client stop request", from));
  const auto lines = TunnelLogLines();
  bool waitLine = false;
  for (std::size_t i = from; i < lines.size(); ++i)
    waitLine |= lines[i].find("IPC client stop WaitNamedPipe failed: ") != std::string::npos;
  EXPECT_TRUE(waitLine);
  StatusPayload status;
  EXPECT_FALSE(VpnIpcClient::QueryStatus(&status, &error));
}

TEST_F(RequestClient, NotInstalledBlocksTheStart) {
  ScriptedManager manager([this] { return Launch(); });
  manager.installed = false;
  const std::size_t from = LogMark();
  std::string error;
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure("{}", true, &error));
  EXPECT_EQ(error, "Corvane tunnel service is not installed. Reinstall Corvane.");
  EXPECT_TRUE(TunnelLogHasLine("IPC client start blocked: tunnel service not installed", from));
}

// Stopped service: started first, then the refused start is sent twice (one retry).
TEST_F(RequestClient, StoppedServiceIsStartedAndARefusalIsRetriedOnce) {
  ScriptedManager manager([this] { return Launch(); });
  const std::size_t from = LogMark();
  std::string error;
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure("not json", false, &error));
  EXPECT_EQ(error, kInvalid);
  EXPECT_EQ(manager.starts.load(), 1);
  EXPECT_TRUE(TunnelLogHasLine("IPC client start: tunnel service stopped, starting service", from));
  EXPECT_TRUE(TunnelLogHasLine(std::string("IPC client start failed, retrying once: ") + kInvalid, from));
  int startRequests = 0;
  const auto lines = TunnelLogLines();
  for (std::size_t i = from; i < lines.size(); ++i)
    startRequests += lines[i].find("IPC client start request (payload bytes=10)") != std::string::npos;
  EXPECT_EQ(startRequests, 2);
  EXPECT_TRUE(TunnelLogHasLine(std::string("IPC client start rejected: ") + kInvalid, from));
}

// The manager says running but nothing serves the pipe: the service is restarted first.
TEST_F(RequestClient, DeadPipeWhileRunningRestartsTheService) {
  ScriptedManager manager([this] { return Launch(); });
  manager.state = ServiceState::kRunning;
  manager.pid = 1;
  const std::size_t from = LogMark();
  std::string error;
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure("[", true, &error));
  EXPECT_EQ(manager.stops.load(), 1);
  EXPECT_EQ(manager.starts.load(), 1);
  EXPECT_TRUE(TunnelLogHasLine(
      "IPC client start: service running but pipe dead, restarting: Corvane tunnel service is not responding.", from));
  // The start reached the restarted service (its proxy engine then refused it).
  EXPECT_TRUE(TunnelLogHasLine("IPC start (payload bytes=3)", from));
}

// The service ends its session before it reads stopped; the restart waits for that, longer
// than its plain wait for stopped, instead of starting a service that is still stopping.
TEST_F(RequestClient, RestartWaitsOutAStopThatTakesLong) {
  ScriptedManager manager([this] { return Launch(); });
  manager.state = ServiceState::kRunning;
  manager.pid = 1;
  manager.stopTakesMs = 7000;
  std::string error;
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure("not json", true, &error));
  EXPECT_EQ(error, kInvalid);
  EXPECT_EQ(manager.stops.load(), 1);
  EXPECT_EQ(manager.starts.load(), 1);
  EXPECT_EQ(manager.state.load(), ServiceState::kRunning);
}

TEST_F(RequestClient, EmptyResponseFailsWithErrorUnchangedAndIsRetriedOnce) {
  ScriptedManager manager([] { return nullptr; });
  manager.state = ServiceState::kRunning;
  manager.pid = corvane::testing::CurrentProcessId();
  manager.pidWithoutProcess = corvane::testing::CurrentProcessId();
  OddServer server{std::string()};
  std::string error = "unchanged";
  EXPECT_FALSE(VpnIpcClient::Start("{}", false, &error));
  EXPECT_EQ(error, "unchanged");
  EXPECT_TRUE(VpnIpcClient::Ping(&error) == false);  // "" is not "OK"
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure("{}", false, &error));
  EXPECT_EQ(server.requests(), 1 + 1 + 1 /*ping of StartWithEnsure*/ + 2);
  EXPECT_EQ(manager.stops.load(), 1);  // the empty ping counted as a dead pipe
}

TEST_F(RequestClient, ServerThatClosesIsATransportFailure) {
  OddServer server{kCloses};
  const std::size_t from = LogMark();
  std::string error;
  EXPECT_FALSE(VpnIpcClient::Ping(&error));
  EXPECT_EQ(error, "Tunnel service IPC failed.");
  const auto lines = TunnelLogLines();
  bool transport = false;
  for (std::size_t i = from; i < lines.size(); ++i)
    transport |= lines[i].find("IPC client ping transport failed: ") != std::string::npos;
  EXPECT_TRUE(transport);
}

// Another process serving the name while the service runs gets no request at all, and each
// command says why it failed.
TEST_F(RequestClient, ImpostorServerGetsNoRequest) {
  ScriptedManager manager([] { return nullptr; });
  manager.state = ServiceState::kRunning;
  manager.pid = corvane::testing::CurrentProcessId() + 1;  // the service is some other process
  OddServer impostor{std::string("OK")};
  const std::string holder = std::to_string(corvane::testing::CurrentProcessId());
  std::string error;
  EXPECT_FALSE(VpnIpcClient::Start("{\"secret\":1}", true, &error));
  EXPECT_EQ(error,
            "Refusing to send the configuration: the control pipe is not served by the Corvane tunnel service.");
  const std::string notTheService =
      "The control pipe is served by process " + holder + ", not by the Corvane tunnel service.";
  error.clear();
  EXPECT_FALSE(VpnIpcClient::Ping(&error));
  EXPECT_EQ(error, notTheService);
  error.clear();
  EXPECT_FALSE(VpnIpcClient::Stop(&error));
  EXPECT_EQ(error, notTheService);
  StatusPayload status;
  error.clear();
  EXPECT_FALSE(VpnIpcClient::QueryStatus(&status, &error));
  EXPECT_EQ(error, notTheService);
  EXPECT_EQ(impostor.requests(), 0);
}

// A service that was killed leaves nobody behind its name: a request fails at once instead of
// waiting out the ten seconds given to a busy service.
TEST_F(RequestClient, KilledServiceFailsRequestsAtOnce) {
  auto service = StartConsoleService();
  ASSERT_TRUE(VpnIpcClient::Ping());
  service->Kill();
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  EXPECT_FALSE(VpnIpcClient::Ping(&error));
  EXPECT_EQ(error, "Corvane tunnel service is not responding.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

struct ControlCase {
  const char* name;
  std::function<void(ScriptedManager&)> script;
  bool result;
  std::string error;
};

class ServiceControl : public RequestClient, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ServiceControl, EnsureServiceRunning) {
  ScriptedManager manager([] { return nullptr; });
  GetParam().script(manager);
  std::string error = "none";
  EXPECT_EQ(VpnIpcClient::EnsureServiceRunning(&error), GetParam().result);
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServiceControl,
    ::testing::Values(
        ControlCase{"AlreadyRunningOpensNoStartRight",
                    [](ScriptedManager& m) {
                      m.state = ServiceState::kRunning;
                      m.deniedRights = kStartService;
                    },
                    true, "none"},
        ControlCase{"NotInstalled", [](ScriptedManager& m) { m.installed = false; }, false,
                    "Corvane tunnel service is not installed. Reinstall Corvane."},
        ControlCase{"ManagerUnreachable", [](ScriptedManager& m) { m.connectFailsFrom = 2; }, false,
                    "Cannot open Service Control Manager."},
        ControlCase{"StartRightDenied", [](ScriptedManager& m) { m.deniedRights = kStartService; }, false,
                    "Cannot open Corvane tunnel service."},
        ControlCase{"StartFails", [](ScriptedManager& m) { m.startError = 5; }, false,
                    "Failed to start Corvane tunnel service."},
        ControlCase{"StartedByAnotherParty", [](ScriptedManager& m) { m.startError = 1056; }, true, "none"},
        ControlCase{"NeverRunning", [](ScriptedManager& m) { m.startReachesRunning = false; }, false,
                    "Corvane tunnel service did not start in time."}),
    [](const ::testing::TestParamInfo<ControlCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvane::ipc
