#pragma once
// A tunnel engine over the stand-in programs and a fake network: the probes, the gateway and
// the resolver answer what the test sets, every command is recorded (and, where a test asks,
// also run), and the session's lines, waits and callbacks land in one ordered event list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/tunnel/session_env.h"
#include "core/tunnel/vpn_service.h"
#include "tests/standins/standin_world.h"

namespace corvane::testing {

bool Eventually(const std::function<bool()>& condition, int ms = 20000);

// What the probes and the resolver answer.
struct FakeNet {
  std::atomic<bool> adapterAppears{true};
  std::atomic<bool> adapterUp{true};
  // The first N set-address (default-route) commands take no effect; the probes say no
  // until one that does has run.
  std::atomic<int> addressCommandsLost{0};
  std::atomic<bool> addressSticks{true};
  std::atomic<int> routeCommandsLost{0};
  std::atomic<bool> routeWins{true};
  std::atomic<int> addressCommands{0};
  std::atomic<int> routeCommands{0};
  std::atomic<bool> ipv6Default{false};
  std::atomic<bool> echoResolver{false};
  std::atomic<bool> bypassRouteSticks{true};  // the host-route probe finds the server's route  // the resolver returns the name as it is
  std::mutex lock;
  std::string gateway = "192.0.2.1";
  std::map<std::string, std::string> names;
};

class Events {
 public:
  void Add(std::string event);
  std::vector<std::string> All() const;
  std::size_t Size() const;
  // Events from index `from` on that begin with `prefix`.
  std::vector<std::string> With(const std::string& prefix, std::size_t from = 0) const;
  bool Has(const std::string& event, std::size_t from = 0) const;
  std::size_t IndexOf(const std::string& event, std::size_t from = 0) const;  // npos when absent

 private:
  mutable std::mutex lock_;
  std::vector<std::string> events_;
};

// A realistic client configuration: SOCKS inbound with "port" before "protocol", an HTTP
// inbound, a VLESS outbound to `server`, the user's own dns, policy and routing, and the meta
// block (left out when both meta values are empty).
std::string ClientConfig(int socksPort, const std::string& server, const std::string& panelHost,
                         const std::vector<std::string>& subnets, const std::string& extraTopLevel = "");

class SessionTest : public ::testing::Test {
 protected:
  SessionTest();
  ~SessionTest() override;

  // The engine over this world; `adjust` changes the environment first.
  void MakeService(const std::function<void(tunnel::SessionEnv&)>& adjust = {});
  std::string StartDefault();
  bool WaitReady();
  bool WaitCallbacks(int n);
  // Holds the session at the start of the wait named `wait` until a Stop or Abort has begun.
  void HoldAt(const std::string& wait) { holdAt_ = wait; }
  bool WaitHeld();

  std::vector<std::string> Commands(std::size_t from = 0) const;
  std::vector<std::string> TempConfigs() const;
  std::vector<std::uint32_t> WorldProcesses(const std::string& image = "") const;
  void KillWorldProcesses(const std::string& image);

  StandinWorld world_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  FakeNet net_;
  Events events_;
  std::atomic<int> callbacks_{0};
  int socksPort_ = 0;
  bool runCommands_ = false;  // also run each command (through the stand-ins)

  std::mutex holdLock_;
  std::condition_variable holdCv_;
  std::string holdAt_;
  bool held_ = false;
  bool stopBegan_ = false;

  std::unique_ptr<VpnService> service_;
};

}  // namespace corvane::testing
