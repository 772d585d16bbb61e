// FindSocksPort on arbitrary text: a port other than the default is written in the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/tunnel/endpoint_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string config(reinterpret_cast<const char*>(data), size);
  int lines = 0;
  const std::uint16_t port = corvane::FindSocksPort(config, [&lines](const std::string&) { ++lines; });
  if (lines != 3) std::abort();
  if (port != corvane::kDefaultSocksPort && config.find(std::to_string(port)) == std::string::npos) std::abort();
  return 0;
}
