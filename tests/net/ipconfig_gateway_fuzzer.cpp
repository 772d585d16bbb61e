// The linear gateway search must agree with the pattern on every short input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "core/net/ipconfig_gateway.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto found = corvane::net::FindIpconfigGateway(text);
  // The recursive engine is only safe on short texts.
  if (size > 512) return 0;
  static const std::regex pattern(R"(Default Gateway[^:]*:[\s]+(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))");
  std::smatch m;
  const bool matched = std::regex_search(text, m, pattern);
  if (matched != found.has_value() || (matched && m[1].str() != *found)) std::abort();
  return 0;
}
