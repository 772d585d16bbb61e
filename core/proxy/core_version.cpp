#include "core/proxy/core_version.h"

namespace corvane {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits from i on; their count.
std::size_t DigitRun(std::string_view text, std::size_t i) {
  std::size_t n = 0;
  while (i + n < text.size() && IsDigit(text[i + n])) ++n;
  return n;
}

}  // namespace

std::string VersionCommandLine(const std::string& xrayPath) { return "\"" + xrayPath + "\" -version"; }

std::optional<std::string> FindXrayVersionNumber(std::string_view output) {
  // Each candidate's scan stops at the first character that cannot follow, and no other
  // "Xray" can start inside the blanks and digits it passed: the whole search is linear.
  for (std::size_t at = output.find("Xray"); at != std::string_view::npos; at = output.find("Xray", at + 1)) {
    std::size_t i = at + 4;
    const std::size_t blanksStart = i;
    while (i < output.size() && IsSpace(output[i])) ++i;
    if (i == blanksStart) continue;
    const std::size_t numberStart = i;
    bool matched = true;
    for (int part = 0; part < 3 && matched; ++part) {
      const std::size_t digits = DigitRun(output, i);
      if (digits == 0) {
        matched = false;
        break;
      }
      i += digits;
      if (part < 2) {
        if (i < output.size() && output[i] == '.') {
          ++i;
        } else {
          matched = false;
        }
      }
    }
    if (matched) return std::string(output.substr(numberStart, i - numberStart));
  }
  return std::nullopt;
}

}  // namespace corvane
