/*
 * Windows narrow path text: the wide path converted through ANSI.
 */
#include "core/assets/path_text.h"
#include "core/os/text_win.h"

namespace corvane {

std::string NarrowPath(const std::filesystem::path& path) { return os::WideToAnsi(path.wstring()); }

}  // namespace corvane
