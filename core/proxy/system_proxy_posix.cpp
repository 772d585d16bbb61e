// Stand-in settings store: <AppData>/internet_settings/proxy, "key=value" lines: flags, server,
// bypass, and "autoconfig" (the script address) when one is stored.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/os/folders.h"
#include "core/proxy/system_proxy.h"

namespace corvane {

namespace {

namespace fs = std::filesystem;

// False when the roaming AppData folder is unknown; every read and write then fails.
bool StorePath(fs::path& path) {
  const auto appData = os::RoamingAppDataDir();
  if (!appData) return false;
  path = *appData / "internet_settings" / "proxy";
  return true;
}

// The whole store: the settings and the script address that every write keeps.
struct Stored {
  SystemProxySettings settings;
  std::string script;
};

bool Load(const fs::path& path, Stored& stored) {
  SystemProxySettings& settings = stored.settings;
  std::ifstream in(path, std::ios::binary);
  // A missing file fails here; the writers ignore that and start from empty settings and no
  // script.
  if (!in.is_open()) return false;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // Lines without '=' are skipped, only the first '=' splits, unknown keys are ignored, and a
    // later line for the same key overrides an earlier one.
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    // A value that is not a number yields 0, so "flags=abc" reads as no flags; "flags=3" reads as
    // direct plus proxy.
    if (key == "flags") settings.flags = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    if (key == "server") settings.server = value;
    if (key == "bypass") settings.bypass = value;
    if (key == "autoconfig") stored.script = value;
  }
  return true;
}

// Written beside and renamed over, so a reader never sees half a file.
bool Save(const fs::path& path, const Stored& stored) {
  const SystemProxySettings& settings = stored.settings;
  std::error_code ec;
  // A failure to create the folder is left for the open below to report.
  fs::create_directories(path.parent_path(), ec);
  const fs::path next = path.string() + ".new";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return false;
    out << "flags=" << settings.flags << "\nserver=" << settings.server << "\nbypass=" << settings.bypass << "\n";
    // An empty script address writes no line, so Load later leaves the script empty.
    if (!stored.script.empty()) out << "autoconfig=" << stored.script << "\n";
    if (!out.flush()) return false;
  }
  // When the rename fails, the result is false and the old store stays as it was.
  fs::rename(next, path, ec);
  return !ec;
}

// UTF-8 to code points; a text that does not decode becomes empty.
std::wstring Widen(const std::string& text) {
  std::wstring wide;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Counts the continuation bytes from the lead byte's high bits: 110xxxxx gives 1, 1110xxxx
    // gives 2, 11110xxx gives 3, and a stray continuation byte or 0xF8 and above gives -1.
    const int extra = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : -1;
    // A sequence cut off by the end of the text empties the whole result.
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) return {};
    // 0x3F >> extra keeps the lead's payload bits; for "é", C3 A9, 0xC3 & 0x1F = 3, then 3 << 6 |
    // 0x29 = 0xE9.
    std::uint32_t code = extra == 0 ? lead : lead & (0x3Fu >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next >> 6) != 2) return {};
      code = code << 6 | (next & 0x3Fu);
    }
    wide += static_cast<wchar_t>(code);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return wide;
}

// Replaces the three settings and keeps the script address.
bool Write(const SystemProxySettings& settings) {
  fs::path path;
  if (!StorePath(path)) return false;
  Stored stored;
  // The load's failure is ignored so that a missing store is created; the script address read from
  // an existing one is kept.
  Load(path, stored);
  stored.settings = settings;
  return Save(path, stored);
}

}  // namespace

bool SetSystemProxy(const std::string& host, std::uint16_t port, SystemProxyTexts& texts, LocalProxyKind kind) {
  const std::string server = ProxyServerText(host, port, kind);
  texts.server = Widen(server);
  texts.bypass = Widen(kProxyBypassList);
  // Flags 3 are direct plus proxy; the caller gets the wide texts while the store keeps the UTF-8
  // ones.
  return Write(SystemProxySettings{kProxyFlagsDirect | kProxyFlagsProxy, server, kProxyBypassList});
}

bool ClearSystemProxy() {
  SystemProxySettings settings;
  // A failed read leaves empty texts, which are then written with only the direct flag.
  ReadSystemProxy(settings);  // the server and bypass texts stay
  settings.flags = kProxyFlagsDirect;
  return Write(settings);
}

bool RestoreSystemProxy(const SystemProxySettings& settings) { return Write(settings); }

bool ReadSystemProxy(SystemProxySettings& settings) {
  fs::path path;
  if (!StorePath(path)) return false;
  Stored stored;
  if (!Load(path, stored)) return false;
  settings = stored.settings;
  return true;
}

bool ReadProxyScriptAddress(std::string& address) {
  fs::path path;
  if (!StorePath(path)) return false;
  Stored stored;
  if (!Load(path, stored)) return false;
  address = stored.script;
  return true;
}

bool WriteProxyScriptAddress(const std::string& address) {
  fs::path path;
  if (!StorePath(path)) return false;
  Stored stored;
  // Loaded first so the flags, server and bypass survive; an empty address drops the autoconfig
  // line.
  Load(path, stored);
  stored.script = address;
  return Save(path, stored);
}

}  // namespace corvane
