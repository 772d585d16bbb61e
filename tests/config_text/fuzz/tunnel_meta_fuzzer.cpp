// ParseTunnelMeta on arbitrary text: the text only loses characters (the block, and its comma
// on its own when a comment lies between), and only when it names the block.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text/comments.h"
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
  // What is left is the text with at most two stretches taken out.
  std::size_t head = 0;
  while (head < config.size() && config[head] == original[head]) ++head;
  std::size_t tail = 0;
  while (tail < config.size() - head && config[config.size() - 1 - tail] == original[original.size() - 1 - tail]) ++tail;
  const std::string_view middle = std::string_view(config).substr(head, config.size() - head - tail);
  const std::string_view from = std::string_view(original).substr(head, original.size() - head - tail);
  if (!middle.empty() && from.find(middle) == std::string_view::npos) std::abort();
  // Entries are pieces of the text as the core reads it.
  const corvane::text::CommentFree read(original);
  std::size_t entries = 0;
  for (const std::string_view entry : meta.bypassSubnets) {
    if (entry.empty() || read.text().find(entry) == std::string_view::npos) std::abort();
    ++entries;
  }
  if (entries != meta.bypassSubnets.size()) std::abort();
  return 0;
}
