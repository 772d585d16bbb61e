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

bool LooksLikeIPv6(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return false;
  const std::size_t gap = text.find("::");
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) return false;
  // The groups on each side of "::" (or of the whole text without one).
  const auto groups = [](std::string_view part, bool last, int& count) {
    if (part.empty()) return true;
    std::size_t start = 0;
    while (true) {
      const std::size_t colon = part.find(':', start);
      const std::string_view group = part.substr(start, colon == std::string_view::npos ? colon : colon - start);
      if (colon == std::string_view::npos && last && group.find('.') != std::string_view::npos) {
        if (!LooksLikeIPv4(group)) return false;
        count += 2;
        return true;
      }
      if (group.empty() || group.size() > 4) return false;
      for (const char c : group) {
        if (!text::IsDigit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
      }
      ++count;
      if (colon == std::string_view::npos) return true;
      start = colon + 1;
    }
  };
  int count = 0;
  if (gap == std::string_view::npos) return groups(text, true, count) && count == 8;
  return groups(text.substr(0, gap), false, count) && groups(text.substr(gap + 2), true, count) && count < 8;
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
