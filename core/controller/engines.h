#pragma once
// What the controller needs of its two engines. The production controller wraps the real
// engines; tests hand in their own to drive the routing and the overlaps deterministically.
#include <cstdint>
#include <functional>
#include <string>

namespace corvane::controller {

class ProxyEngine {
 public:
  virtual ~ProxyEngine() = default;
  virtual bool Start(const std::string& config) = 0;
  // A session whose system proxy another process sets (the signed-in user's client, for a
  // service under its own account). An engine without a system proxy starts as usual.
  virtual bool StartWithoutSystemProxy(const std::string& config) { return Start(config); }
  // With the session's options: whether this process sets the system proxy, and whether the
  // core's API offers only its statistics service.
  virtual bool StartWith(const std::string& config, bool setSystemProxy, bool /*statsApiOnly*/) {
    return setSystemProxy ? Start(config) : StartWithoutSystemProxy(config);
  }
  // Why the configuration cannot make a session (the user's message), or empty.
  virtual std::string Refusal(const std::string& /*config*/) const { return {}; }
  virtual void Stop() = 0;
  virtual void GetTrafficStats(std::int64_t& up, std::int64_t& down) = 0;
  virtual std::int32_t GetServerDelay(const std::string& config, const std::string& url) = 0;
  virtual std::int32_t GetConnectedServerDelay(const std::string& url) = 0;
  virtual std::string GetCoreVersion() = 0;
  // The port the running session's Xray listens on; 0 when none runs or it is not known yet.
  virtual std::uint16_t SessionSocksPort() const { return 0; }
  // Called on the session thread at the end of every session, as the tunnel engine's.
  virtual void SetSessionEndCallback(std::function<void()> /*callback*/) {}
};

class TunnelEngine {
 public:
  virtual ~TunnelEngine() = default;
  // Empty on success, otherwise the message for the user.
  virtual std::string Start(const std::string& config) = 0;
  virtual void Stop() = 0;
  // The abort teardown.
  virtual void Abort() = 0;
  virtual bool IsTunnelReady() const = 0;
  virtual void GetTrafficStats(std::int64_t& up, std::int64_t& down) = 0;
  // Called on the session thread at the end of every session.
  virtual void SetSessionEndCallback(std::function<void()> callback) = 0;
};

}  // namespace corvane::controller
