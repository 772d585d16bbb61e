/*
 * Narrow path text on POSIX: the native narrow string, unconverted.
 */
#include "core/assets/path_text.h"

namespace corvane {

std::string NarrowPath(const std::filesystem::path& path) { return path.string(); }

}  // namespace corvane
