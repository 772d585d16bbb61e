// The scanner against std::regex on fuzzed texts: the first byte picks the pattern. Texts stay
// short, since std::regex recurses per character.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/config_text/pattern_cases.h"

using namespace corvane::testing;  // NOLINT

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<Case> cases = Cases();
  static const std::vector<std::regex> patterns = [] {
    std::vector<std::regex> compiled;
    for (const Case& c : cases) compiled.push_back(Ecma(c.pattern, c.icase));
    return compiled;
  }();
  if (size < 1 || size > 400) return 0;
  const std::size_t which = data[0] % cases.size();
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (Describe(RegexFirst(text, patterns[which])) != Describe(ScannerFirst(cases[which], text))) std::abort();
  return 0;
}
