/*
 * Test helpers for the proxy tests. ProxyWorld points the temporary-folder and app-data
 * environment variables at folders under its own root, and counts what a session leaves behind:
 * entries in the temporary "tessarine" folder and processes whose image lies under the root. The
 * free functions build client configurations as JSON text, and they write, read and compare the
 * system proxy setting. Eventually polls a condition so tests can wait for work done by other
 * processes.
 */
#include "tests/proxy/proxy_world.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "tests/standins/standin_os.h"

namespace corvane::testing {

namespace fs = std::filesystem;

namespace {
// Lowercases and turns backslashes into slashes, so paths compare alike whatever their case or
// separator, e.g. "C:\Root\Bin" becomes "c:/root/bin".
std::string Folded(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}
}  // namespace

// Polls every 20 ms until the deadline passes. One last check follows, so a condition that became
// true during the final sleep still counts. With ms of 0 the condition is evaluated once.
bool Eventually(const std::function<bool()>& condition, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// TMPDIR, TMP and TEMP all name the same folder, so a program finds it whichever variable it
// reads.
ProxyWorld::ProxyWorld()
    : tmpdir_("TMPDIR", (root() / "tmp").string()),
      tmp_("TMP", (root() / "tmp").string()),
      tempVar_("TEMP", (root() / "tmp").string()),
      appData_("CORVANE_APPDATA", (root() / "appdata").string()) {
  // The folders are created after the variables are set; create_directories does nothing for a
  // folder that already exists.
  fs::create_directories(root() / "tmp");
  fs::create_directories(root() / "appdata");
}

// Leaves the system proxy cleared whatever the test did.
ProxyWorld::~ProxyWorld() { ClearSystemProxy(); }

int ProxyWorld::TempConfigFiles() const {
  std::error_code ec;
  int count = 0;
  // Counts only entries directly inside the folder, not in subfolders. Through the error_code
  // overloads, a missing folder gives 0 instead of throwing.
  for (fs::directory_iterator it(temp() / "tessarine", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

int ProxyWorld::RunningStandins() const {
  std::string scope = Folded(root().string());
  // The trailing slash keeps a root such as "/w" from matching images under "/w2/".
  if (scope.back() != '/') scope += '/';
  int count = 0;
  for (const auto& p : standin::ListProcesses())
    if (Folded(p.imagePath).rfind(scope, 0) == 0) ++count;
  return count;
}

// extra is spliced in verbatim after the log member, so it must be complete members ending in a
// comma.
std::string UserConfig(int socksPort, const std::string& extra) {
  const std::string port = std::to_string(socksPort);
  return "{\n"
         "  \"log\": {\"loglevel\": \"warning\", \"access\": \"\"},\n" + extra +
         "  \"dns\": {\"servers\": [\"1.1.1.1\", {\"address\": \"8.8.8.8\", \"port\": 53}]},\n"
         "  \"inbounds\": [\n"
         "    {\"tag\": \"in_proxy\", \"port\": " + port + ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\",\n"
         "     \"settings\": {\"auth\": \"noauth\", \"udp\": true}, \"sniffing\": {\"enabled\": true}},\n"
         "    {\"tag\": \"http-in\", \"port\": 0, \"listen\": \"127.0.0.1\", \"protocol\": \"http\"}\n"
         "  ],\n"
         "  \"outbounds\": [\n"
         "    {\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"198.51.100.7\",\n"
         "     \"port\": 443, \"users\": [{\"id\": \"0b3c8f4e-6f1a-4d4b-9c55-7b0f3c1f2a10\"}]}]}},\n"
         "    {\"tag\": \"direct\", \"protocol\": \"freedom\"},\n"
         "    {\"tag\": \"block\", \"protocol\": \"blackhole\"}\n"
         "  ],\n"
         "  \"policy\": {\"levels\": {\"0\": {\"handshake\": 4, \"connIdle\": 300}}},\n"
         "  \"routing\": {\"domainStrategy\": \"IPIfNonMatch\", \"rules\": [\n"
         "    {\"type\": \"field\", \"ip\": [\"geoip:private\"], \"outboundTag\": \"direct\"}]}\n"
         "}\n";
}

bool ProxyPointsAt(int port) {
  SystemProxySettings s;
  if (!ReadSystemProxy(s)) return false;
  // The server text must be exactly "socks=localhost:PORT". Off Wine the flags must be exactly
  // direct|proxy, so a set script or auto-detect flag fails the check.
  const bool server = s.server == "socks=localhost:" + std::to_string(port);
  // Wine keeps only the proxy flag of the pair, and no bypass list.
  if (RunningUnderWine()) return server && (s.flags & kProxyFlagsProxy) != 0;
  return server && s.flags == (kProxyFlagsDirect | kProxyFlagsProxy) && s.bypass == kProxyBypassList;
}

bool ProxyPointsAtHttp(int port) {
  SystemProxySettings s;
  if (!ReadSystemProxy(s)) return false;
  const bool server = s.server == "localhost:" + std::to_string(port);
  if (RunningUnderWine()) return server && (s.flags & kProxyFlagsProxy) != 0;
  return server && s.flags == (kProxyFlagsDirect | kProxyFlagsProxy) && s.bypass == kProxyBypassList;
}

std::string HttpOnlyConfig(int httpPort, const std::string& extra) {
  // Built from the SOCKS configuration with port 0. The text from the in_proxy inbound up to the "
  // ],\n" that closes inbounds is replaced, so both inbounds give way to the one HTTP inbound.
  std::string text = UserConfig(0, extra);
  const auto begin = text.find("    {\"tag\": \"in_proxy\"");
  const auto end = text.find("  ],\n", begin);
  text.replace(begin, end - begin,
               "    {\"tag\": \"http-in\", \"port\": " + std::to_string(httpPort) +
                   ", \"listen\": \"127.0.0.1\", \"protocol\": \"http\",\n"
                   "     \"settings\": {\"allowTransparent\": false}}\n");
  return text;
}

std::ostream& operator<<(std::ostream& out, const UserProxySetting& s) {
  return out << "flags=" << s.settings.flags << " server=" << s.settings.server << " bypass=" << s.settings.bypass
             << " script=" << s.script;
}

UserProxySetting ReadUserProxySetting() {
  UserProxySetting now;
  // Return values are ignored; on a failed read the fields keep their defaults.
  ReadSystemProxy(now.settings);
  ReadProxyScriptAddress(now.script);
  return now;
}

UserProxySetting SetUserProxySetting(const SystemProxySettings& settings, const std::string& script) {
  RestoreSystemProxy(settings);
  WriteProxyScriptAddress(script);
  // Returns the read-back, not the input, so callers compare with what the platform kept, e.g. no
  // bypass list under Wine.
  return ReadUserProxySetting();
}

UserProxySetting SetCompanyProxy() {
  return SetUserProxySetting(
      SystemProxySettings{kProxyFlagsDirect | kProxyFlagsProxy | kProxyFlagsScript,
                          "http=proxy.corp.test:3128;https=proxy.corp.test:3128", "<local>;*.corp.test"},
      "http://wpad.corp.test/proxy.pac");
}

bool ProxyIsDirect() {
  SystemProxySettings s;
  // Only the bare direct flag counts; direct with any other flag set is not direct.
  return ReadSystemProxy(s) && s.flags == kProxyFlagsDirect;
}

}  // namespace corvane::testing
