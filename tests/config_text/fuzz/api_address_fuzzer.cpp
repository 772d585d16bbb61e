// ApiAddressFromText on arbitrary text: never an empty answer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/proxy/proxy_config_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto address = corvane::ApiAddressFromText(text);
  if (address && address->empty()) std::abort();
  return 0;
}
