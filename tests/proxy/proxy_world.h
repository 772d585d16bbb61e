#pragma once
// The proxy tests' world: the stand-ins first on PATH, a temporary-files folder and a
// settings folder of its own, and the checks a user would make afterwards.
#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "core/proxy/system_proxy.h"
#include "tests/standins/standin_world.h"

namespace corvane::testing {

bool Eventually(const std::function<bool()>& condition, int ms = 5000);

class ProxyWorld : public StandinWorld {
 public:
  ProxyWorld();
  ~ProxyWorld();

  std::filesystem::path temp() const { return root() / "tmp"; }
  // Files below the temporary folder's "tessarine" folder.
  int TempConfigFiles() const;
  // Stand-ins of this world still running.
  int RunningStandins() const;

 private:
  ScopedEnv tmpdir_;
  ScopedEnv tmp_;
  ScopedEnv tempVar_;
  ScopedEnv appData_;
};

// A client configuration written the way users write them: several inbounds with "port"
// before "protocol", their own log, dns, policy and routing.
std::string UserConfig(int socksPort, const std::string& extra = "");

// The same configuration with one HTTP inbound in place of its SOCKS and HTTP inbounds.
std::string HttpOnlyConfig(int httpPort, const std::string& extra = "");

// The system proxy points at localhost:port (what this platform stores of it).
bool ProxyPointsAt(int port);
// The same for an HTTP inbound: the server text names localhost:port for every scheme.
bool ProxyPointsAtHttp(int port);

// Everything of the user's own setting a session may touch: flags, server, bypass, and the
// configuration script address.
struct UserProxySetting {
  SystemProxySettings settings;
  std::string script;
  bool operator==(const UserProxySetting& o) const {
    return settings.flags == o.settings.flags && settings.server == o.settings.server &&
           settings.bypass == o.settings.bypass && script == o.script;
  }
};
std::ostream& operator<<(std::ostream& out, const UserProxySetting& s);
// Writes the setting, then reads back what the platform kept of it.
UserProxySetting SetUserProxySetting(const SystemProxySettings& settings, const std::string& script);
UserProxySetting ReadUserProxySetting();
// A company proxy with an automatic configuration script, as users have them.
UserProxySetting SetCompanyProxy();
// The system proxy is off (direct).
bool ProxyIsDirect();

}  // namespace corvane::testing
