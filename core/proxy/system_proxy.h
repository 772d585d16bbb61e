#pragma once
// The per-user system proxy setting (WinINet per-connection options of the default
// connection; on the stand-in target a settings file below the AppData folder).
#include <cstdint>
#include <string>

namespace corvane {

// localhost, loopback and the private IPv4 ranges are reached directly (174 characters).
inline constexpr char kProxyBypassList[] =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;"
    "172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*";

inline constexpr std::uint32_t kProxyFlagsDirect = 1;  // PROXY_TYPE_DIRECT
inline constexpr std::uint32_t kProxyFlagsProxy = 2;   // PROXY_TYPE_PROXY
inline constexpr std::uint32_t kProxyFlagsScript = 4;  // PROXY_TYPE_AUTO_PROXY_URL

// What kind of local inbound the system proxy is pointed at.
enum class LocalProxyKind { kSocks, kHttp };

// The wide texts last handed over, kept by the caller.
struct SystemProxyTexts {
  std::wstring server;
  std::wstring bypass;
};

// Flags = direct | proxy, server ProxyServerText(host, port, kind), the fixed bypass list.
// True when the settings were accepted; running programs are then told.
bool SetSystemProxy(const std::string& host, std::uint16_t port, SystemProxyTexts& texts,
                    LocalProxyKind kind = LocalProxyKind::kSocks);
// Flags = direct only; the server and bypass texts stay stored.
bool ClearSystemProxy();

// What the settings hold now (reading back, for checks).
struct SystemProxySettings {
  std::uint32_t flags = 0;
  std::string server;
  std::string bypass;
};
bool ReadSystemProxy(SystemProxySettings& settings);
// Writes back settings read earlier (the undo of a session, also of one killed before its Stop).
bool RestoreSystemProxy(const SystemProxySettings& settings);

// The automatic configuration script address. None of the calls above writes it: pointing the
// proxy at Xray only stops the flags from using it, so restoring the flags brings it back.
bool ReadProxyScriptAddress(std::string& address);
bool WriteProxyScriptAddress(const std::string& address);

// A SOCKS inbound: "socks=" + host + ":" + port. An HTTP inbound: host + ":" + port, the
// proxy of every scheme (https goes through CONNECT).
std::string ProxyServerText(const std::string& host, std::uint16_t port,
                            LocalProxyKind kind = LocalProxyKind::kSocks);

}  // namespace corvane
