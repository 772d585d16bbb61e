// The delay probe's URL splitter on any text: a result always fits the request line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/proxy/delay_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  const auto parts = corvane::SplitProbeUrl(url);
  if (!parts) return 0;
  if (parts->host.empty() || parts->host.size() > 255 || parts->target.empty() || parts->target.size() > 2047 ||
      parts->target[0] != '/' || parts->port == 0)
    std::abort();
  for (unsigned char c : parts->host + parts->target)
    if (c <= 0x20 || c == 0x7F) std::abort();
  return 0;
}
