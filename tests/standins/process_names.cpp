/*
 * Puts image names and paths into one form so that two of them compare equal regardless of case or
 * slash style.
 */
#include <algorithm>
#include <cctype>

#include "tests/standins/standin_os.h"

namespace standin {

std::string ComparablePath(std::string path) {
  // Example: "C:\Tools\App.EXE" becomes "c:/tools/app.exe".
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace standin
