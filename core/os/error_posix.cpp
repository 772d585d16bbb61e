/*
 * POSIX error helpers: the code is errno and the message comes from strerror.
 */
#include <cerrno>
#include <cstring>

#include "core/os/error.h"

namespace corvane::os {

unsigned long LastErrorCode() { return static_cast<unsigned long>(errno); }

std::string ErrorMessage(unsigned long code) { return std::strerror(static_cast<int>(code)); }

}  // namespace corvane::os
