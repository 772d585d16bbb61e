#include "core/assets/path_text.h"

namespace corvane {

// u8string and u8path are the C++17 forms that mean UTF-8 on every standard library.
std::string Utf8Path(const std::filesystem::path& path) { return path.u8string(); }

std::filesystem::path PathFromUtf8(const std::string& text) { return std::filesystem::u8path(text); }

std::string QuotedPathForLog(const std::filesystem::path& path) {
  const std::string text = NarrowPath(path);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace corvane
