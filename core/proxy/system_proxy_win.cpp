/*
 * Reads and writes the current account's per-connection proxy options of the default connection
 * through WinINet. Writers fill an array of INTERNET_PER_CONN_OPTIONW entries and hand it to
 * SetOptions, which applies them and then tells running programs that the settings changed.
 * Readers query the same options and turn each string WinINet returns into UTF-8 through TakeText,
 * which also frees it. Texts are UTF-8 on this side and wide on WinINet's, with conversion
 * failures reported as false before anything is written.
 */
#include <windows.h>
#include <wininet.h>

#include "core/os/text_win.h"
#include "core/proxy/system_proxy.h"

namespace corvane {

namespace {

bool SetOptions(INTERNET_PER_CONN_OPTIONW* options, DWORD count) {
  INTERNET_PER_CONN_OPTION_LISTW list = {};
  list.dwSize = sizeof list;
  list.pszConnection = nullptr;  // the default (LAN) connection
  list.dwOptionCount = count;
  list.dwOptionError = 0;
  list.pOptions = options;
  // The two notifications run only after the options were accepted; their own results are not
  // checked, so the return reflects the set alone.
  if (!::InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list)) return false;
  ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  ::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  return true;
}

// A null option value becomes an empty text.
std::string TakeText(LPWSTR text) {
  if (!text) return {};
  std::string narrow = os::WideToUtf8(text);
  ::GlobalFree(text);
  return narrow;
}

// Fills `options` with the current account's per-connection values.
bool QueryPerConnection(INTERNET_PER_CONN_OPTIONW* options, DWORD count) {
  INTERNET_PER_CONN_OPTION_LISTW list = {};
  list.dwSize = sizeof list;
  list.dwOptionCount = count;
  list.pOptions = options;
  // Passed by address because the query reads the list's size from it and may update it.
  DWORD size = sizeof list;
  return ::InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size) != FALSE;
}

}  // namespace

bool SetSystemProxy(const std::string& host, std::uint16_t port, SystemProxyTexts& texts, LocalProxyKind kind) {
  try {
    // Conversion may throw; any failure returns false before the system setting is touched.
    texts.server = os::Utf8ToWide(ProxyServerText(host, port, kind));
    texts.bypass = os::Utf8ToWide(kProxyBypassList);
  } catch (...) {
    return false;
  }
  INTERNET_PER_CONN_OPTIONW options[3] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[0].Value.dwValue = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  // The options point into the caller's texts, which must stay alive until SetOptions returns.
  options[1].Value.pszValue = &texts.server[0];
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[2].Value.pszValue = &texts.bypass[0];
  return SetOptions(options, 3);
}

// Only the flags option is written, so the stored server and bypass texts stay as they were.
bool ClearSystemProxy() {
  INTERNET_PER_CONN_OPTIONW options[1] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[0].Value.dwValue = PROXY_TYPE_DIRECT;
  return SetOptions(options, 1);
}

bool RestoreSystemProxy(const SystemProxySettings& settings) {
  std::wstring server, bypass;
  try {
    server = os::Utf8ToWide(settings.server);
    bypass = os::Utf8ToWide(settings.bypass);
  } catch (...) {
    return false;
  }
  INTERNET_PER_CONN_OPTIONW options[3] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[0].Value.dwValue = settings.flags;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  // Empty texts go as null pointers; the other values point into locals that live until SetOptions
  // returns.
  options[1].Value.pszValue = server.empty() ? nullptr : &server[0];
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[2].Value.pszValue = bypass.empty() ? nullptr : &bypass[0];
  return SetOptions(options, 3);
}

bool ReadSystemProxy(SystemProxySettings& settings) {
  INTERNET_PER_CONN_OPTIONW options[3] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  if (!QueryPerConnection(options, 3)) return false;
  // Both returned strings are taken and freed, whatever the flags say.
  settings.flags = options[0].Value.dwValue;
  settings.server = TakeText(options[1].Value.pszValue);
  settings.bypass = TakeText(options[2].Value.pszValue);
  return true;
}

// Queried on its own because none of the proxy writers above touch the script address.
bool ReadProxyScriptAddress(std::string& address) {
  INTERNET_PER_CONN_OPTIONW options[1] = {};
  options[0].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  if (!QueryPerConnection(options, 1)) return false;
  address = TakeText(options[0].Value.pszValue);
  return true;
}

bool WriteProxyScriptAddress(const std::string& address) {
  std::wstring wide;
  try {
    wide = os::Utf8ToWide(address);
  } catch (...) {
    return false;
  }
  INTERNET_PER_CONN_OPTIONW options[1] = {};
  options[0].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  // An empty address is passed as null.
  options[0].Value.pszValue = wide.empty() ? nullptr : &wide[0];
  return SetOptions(options, 1);
}

}  // namespace corvane
