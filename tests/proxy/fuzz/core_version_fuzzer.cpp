// The version search on any output: a result is three dot-separated runs of digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/proxy/core_version.h"

// Any byte sequence is read as tool output; a result counts only if it is non-empty digit runs
// joined by exactly two dots and appears verbatim in that output.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto number = corvane::FindXrayVersionNumber(output);
  if (!number) return 0;
  int dots = 0;
  bool digitBefore = false;
  for (char c : *number) {
    if (c == '.') {
      // A dot with no digit since the start or since the last dot means an empty run, as in ".1.2"
      // or "1..2".
      if (!digitBefore) std::abort();
      ++dots;
      digitBefore = false;
    } else if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else {
      std::abort();
    }
  }
  // The dot count and the final digit reject "1.2" and "1.2."; the find ties the result to the
  // searched text.
  if (dots != 2 || !digitBefore || output.find(*number) == std::string_view::npos) std::abort();
  return 0;
}
