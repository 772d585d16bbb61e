// ParseTunnelMeta on arbitrary text: the text only loses one contiguous piece, and only when it
// names the block.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/tunnel/tunnel_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string original(reinterpret_cast<const char*>(data), size);
  std::string config = original;
  const corvane::TunnelMeta meta = corvane::ParseTunnelMeta(config);
  if (original.find("\"corvaneMeta\"") == std::string::npos) {
    if (config != original || !meta.panelHost.empty() || !meta.bypassSubnets.empty()) std::abort();
    return 0;
  }
  if (config.size() > original.size()) std::abort();
  std::size_t head = 0;
  while (head < config.size() && config[head] == original[head]) ++head;
  const std::size_t removed = original.size() - config.size();
  if (config.compare(head, std::string::npos, original, head + removed, std::string::npos) != 0) std::abort();
  for (const std::string& entry : meta.bypassSubnets) {
    if (entry.empty() || original.find(entry) == std::string::npos) std::abort();
  }
  return 0;
}
