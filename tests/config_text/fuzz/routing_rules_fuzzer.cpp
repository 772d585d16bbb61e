// InjectRoutingRules on arbitrary text: a refusal leaves the text as it was; an insertion only
// adds text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/tunnel/tunnel_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string original(reinterpret_cast<const char*>(data), size);
  std::string config = original;
  const std::string server = size > 0 && data[0] % 2 ? "203.0.113.5" : "";
  if (!corvane::InjectRoutingRules(config, server, {"panel.example.org"})) {
    if (config != original) std::abort();
    return 0;
  }
  if (config.size() <= original.size()) std::abort();
  return 0;
}
