// PrepareTunnelConfig on arbitrary text: without an object or array to insert into, and without
// a listen value to replace, the text comes back as it was.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/tunnel/tunnel_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string config(reinterpret_cast<const char*>(data), size);
  const corvane::text::LineSink quiet = [](const std::string&) {};
  const std::string panel = size > 0 && data[0] % 2 ? "" : "panel.example.org";
  const std::string result = corvane::PrepareTunnelConfig(panel, config, quiet, quiet);
  if (config.find_first_of("{[") == std::string::npos && result != config) {
    std::abort();
  }
  return 0;
}
