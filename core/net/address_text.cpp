#include "core/net/address_text.h"

#include "core/text/scanner.h"

namespace corvane {

namespace {

// Reads the four groups of `^\d{1,3}(\.\d{1,3}){3}$`; false when the shape differs.
bool ReadGroups(std::string_view text, int (&groups)[4]) {
  std::size_t i = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    int value = 0;
    while (i < text.size() && text::IsDigit(text[i]) && i - start < 3) value = value * 10 + (text[i++] - '0');
    if (i == start) return false;
    groups[group] = value;
  }
  return i == text.size();
}

}  // namespace

bool LooksLikeIPv4(std::string_view text) {
  int groups[4];
  return ReadGroups(text, groups);
}

std::string CheckedIPv4(std::string_view text) {
  int groups[4];
  if (!ReadGroups(text, groups)) return {};
  for (int group = 0; group < 4; ++group)
    if (groups[group] > 255) return {};
  // A leading zero reads as octal to some parsers of the command line ("010" is 8): no route
  // for text whose meaning differs between readers.
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == '0' && (i == 0 || text[i - 1] == '.') && text::IsDigit(text[i + 1])) return {};
  return std::string(text);
}

}  // namespace corvane
