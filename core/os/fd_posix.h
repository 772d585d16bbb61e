#pragma once
// Owning POSIX file descriptor; -1 is invalid.
#include <unistd.h>

#include "core/os/unique_resource.h"

namespace corvane::os {

struct FdTraits {
  using Type = int;
  static Type Invalid() noexcept { return -1; }
  static void Close(Type fd) noexcept { ::close(fd); }
};
using UniqueFd = UniqueResource<FdTraits>;

}  // namespace corvane::os
