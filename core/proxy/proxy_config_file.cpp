/*
 * Reads the proxy configuration file and rewrites it on disk. PrepareProxyConfig applies the text
 * edits one after another: moving taken ports, adding statistics members, limiting API services
 * and inserting an API member. The file is written after each step that changed the text.
 */
#include "core/proxy/proxy_config_file.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/proxy/local_ports.h"
#include "core/proxy/proxy_config_text.h"
#include "core/proxy/xray_runner.h"

namespace corvane {

namespace {

// The file is truncated and rewritten. The result is false only when it cannot be opened.
bool WriteWhole(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return true;
}

}  // namespace

std::optional<std::string> ReadConfigText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  std::ostringstream whole;
  whole << in.rdbuf();
  const std::string raw = whole.str();
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Only a carriage return directly before a line feed is dropped; "a\r\nb\r" becomes "a\nb\r".
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  return text;
}

bool PrepareProxyConfig(XrayRunner& engine, const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  auto read = ReadConfigText(path);
  if (!read) return false;
  std::string text = std::move(*read);

  const PortQuestions ports{IsPortFree, FindFreePort};
  const PortMove moved = MoveTakenPorts(text, ports);
  // kAbandoned means a port number did not fit in 32 bits, and the file is left as it was.
  if (moved == PortMove::kAbandoned) return false;
  if (moved == PortMove::kChanged && !WriteWhole(path, text)) return false;

  if (AddStatsMembers(text) && !WriteWhole(path, text)) return false;

  const bool statsOnly = engine.StatsApiOnly();
  if (statsOnly && LimitApiToStats(text) && !WriteWhole(path, text)) return false;

  // An existing API member is kept as it is, and the engine's API address is not touched.
  if (HasApiMember(text)) return true;
  const std::uint16_t apiPort = ChooseApiPort(ports);
  // A false result means the text has no '{'; the file then stays as it is. The engine's API
  // address is set only after the file holding the new member has been written.
  if (!InsertApiMember(text, apiPort, statsOnly ? ApiServices::kStatsOnly : ApiServices::kAll)) return true;
  if (WriteWhole(path, text)) engine.SetApiAddress("127.0.0.1:" + std::to_string(apiPort));
  return true;
}

std::optional<std::string> DetectApiAddress(const std::filesystem::path& path) {
  const auto text = ReadConfigText(path);
  if (!text) return std::nullopt;
  return ApiAddressFromText(*text);
}

}  // namespace corvane
