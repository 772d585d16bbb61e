// IsBalancedJson on arbitrary text: a balanced text wrapped in an array is still balanced (the
// closing bracket on a line of its own, after any comment the text leaves open).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/proxy/proxy_config_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool balanced = corvane::IsBalancedJson(text);
  if (balanced && (text.empty() || text.back() != '\\') && !corvane::IsBalancedJson("[" + text + "\n*/\n]")) std::abort();
  return 0;
}
