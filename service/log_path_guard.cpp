#include "service/log_path_guard.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/text/scanner.h"

namespace corvane::service {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Position of the closing quote of the string whose opening quote is at `open`, or npos.
std::size_t StringEnd(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// A key decoded and folded the way a case-insensitive field match sees it: escapes
// resolved, ASCII lowered, the long s and the Kelvin sign read as "s" and "k". Keys longer
// than any name looked for come back empty.
std::string FoldedKey(std::string_view body) {
  constexpr std::size_t kLongest = 16;
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (out.size() > kLongest) return {};
    std::uint32_t c = static_cast<unsigned char>(body[i]);
    if (c == '\\' && i + 1 < body.size()) {
      const char e = body[++i];
      if (e == 'u' && i + 4 < body.size()) {
        std::uint32_t v = 0;
        for (int k = 1; k <= 4; ++k) {
          const int h = HexValue(body[i + k]);
          if (h < 0) return {};
          v = v * 16 + static_cast<std::uint32_t>(h);
        }
        i += 4;
        c = v;
      } else {
        c = static_cast<unsigned char>(e);
      }
    } else if (c == 0xC5 && i + 1 < body.size() && static_cast<unsigned char>(body[i + 1]) == 0xBF) {
      c = 0x17F;  // UTF-8 of the long s
      ++i;
    } else if (c == 0xE2 && i + 2 < body.size() && static_cast<unsigned char>(body[i + 1]) == 0x84 &&
               static_cast<unsigned char>(body[i + 2]) == 0xAA) {
      c = 0x212A;  // UTF-8 of the Kelvin sign
      i += 2;
    }
    if (c == 0x17F) c = 's';
    if (c == 0x212A) c = 'k';
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (c > 0x7F) return {};  // no name looked for holds other characters
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Position after a comment that starts at `i`, or `i` when none starts there.
std::size_t SkipComment(std::string_view text, std::size_t i) {
  if (text[i] == '#' || (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
    const std::size_t end = text.find('\n', i);
    return end == std::string_view::npos ? text.size() : end + 1;
  }
  if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '*') {
    const std::size_t end = text.find("*/", i + 2);
    return end == std::string_view::npos ? text.size() : end + 2;
  }
  return i;
}

enum class Role : std::uint8_t { kOther, kRoot, kLog };

struct Frame {
  bool object;
  Role role;
};

}  // namespace

std::string NeutraliseLogFilePaths(const std::string& config) {
  const std::string_view text(config);
  std::vector<Frame> stack;   // open containers, innermost last
  std::vector<text::Span> emptied;  // string bodies to drop
  bool expectKey = false;
  std::string lastKey;

  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (text::IsSpace(c)) {
      ++i;
      continue;
    }
    const std::size_t after = SkipComment(text, i);
    if (after != i) {
      i = after;
      continue;
    }
    switch (c) {
      case '"': {
        const std::size_t close = StringEnd(text, i);
        if (close == std::string_view::npos) {
          i = text.size();  // an open string runs to the end: nothing more to read
          continue;
        }
        const std::string_view body = text.substr(i + 1, close - i - 1);
        const bool inObject = !stack.empty() && stack.back().object;
        if (inObject && expectKey) {
          lastKey = FoldedKey(body);
          expectKey = false;
        } else if (inObject && stack.back().role == Role::kLog && (lastKey == "access" || lastKey == "error") &&
                   !body.empty() && body != "none") {
          emptied.push_back({i + 1, close});
        }
        i = close + 1;
        continue;
      }
      case '{': {
        Role role = Role::kOther;
        if (stack.empty()) {
          role = Role::kRoot;
        } else if (stack.back().object && stack.back().role == Role::kRoot && lastKey == "log") {
          role = Role::kLog;
        }
        stack.push_back({true, role});
        expectKey = true;
        lastKey.clear();
        break;
      }
      case '[':
        stack.push_back({false, Role::kOther});
        expectKey = false;
        break;
      case '}':
      case ']':
        if (!stack.empty()) stack.pop_back();
        expectKey = false;
        break;
      case ',':
        expectKey = !stack.empty() && stack.back().object;
        if (expectKey) lastKey.clear();
        break;
      default:
        break;
    }
    ++i;
  }

  if (emptied.empty()) return config;
  std::string out;
  out.reserve(config.size());
  std::size_t from = 0;
  for (const text::Span& span : emptied) {
    out.append(config, from, span.begin - from);
    from = span.end;
  }
  out.append(config, from, std::string::npos);
  return out;
}

}  // namespace corvane::service
