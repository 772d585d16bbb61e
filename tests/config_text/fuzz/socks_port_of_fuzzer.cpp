// SocksPortOf on arbitrary text: a port other than the default is written in the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/proxy/proxy_config_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::uint16_t port = corvane::SocksPortOf(text);
  if (port != 10807 && text.find(std::to_string(port)) == std::string::npos) std::abort();
  return 0;
}
