#include "core/assets/path_text.h"

namespace corvane {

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
