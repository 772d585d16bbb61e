#pragma once
// Proxy mode's statistics client: runs xray.exe's own "api" sub-commands with a time limit.
#include <cstdint>
#include <map>
#include <string>

namespace corvane {

class XrayRunner;

class XrayApiClient {
 public:
  static constexpr std::uint32_t kCommandLimitMs = 3000;

  std::string host;
  std::int32_t port = 10085;
  XrayRunner* owner = nullptr;  // supplies xray.exe; set every time the client is set up

  // Runs "<xray>" + " " + arguments, window hidden, in xray.exe's folder, for at most
  // 3 s. True when xray.exe started; output then holds what it wrote to standard output
  // and standard error, also after a time-out.
  bool RunXrayApiCommand(const std::string& arguments, std::string& output) const;
  // "api statsquery -s host:port -pattern """, parsed line by line. False also when what it
  // printed is no whole answer of the statistics API.
  bool QueryStats(std::map<std::string, std::int64_t>& counters) const;
  // The first line of "version"; empty when nothing was read.
  std::string QueryVersion() const;

  // The time limit of RunXrayApiCommand; tests shorten it.
  std::uint32_t limitMs = kCommandLimitMs;
};

}  // namespace corvane
