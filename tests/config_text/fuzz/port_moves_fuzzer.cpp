// MoveTakenPorts on arbitrary text with odd ports taken: an abandoned or unchanged text is
// untouched, and a moved text has nothing left to move.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/proxy/proxy_config_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string original(reinterpret_cast<const char*>(data), size);
  std::string text = original;
  const corvane::PortQuestions odd{[](std::int32_t port) { return port % 2 == 0; }, [] { return std::uint16_t{40000}; }};
  const corvane::PortMove result = corvane::MoveTakenPorts(text, odd);
  if (result != corvane::PortMove::kChanged) {
    if (text != original) std::abort();
    return 0;
  }
  std::string again = text;
  const corvane::PortQuestions allFree{[](std::int32_t) { return true; }, [] { return std::uint16_t{1}; }};
  if (corvane::MoveTakenPorts(again, allFree) != corvane::PortMove::kUnchanged || again != text) std::abort();
  return 0;
}
