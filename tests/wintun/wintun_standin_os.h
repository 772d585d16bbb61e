#pragma once
// The few OS details the wintun stand-in needs.
#include <string>

#ifndef STANDIN_EXPORT
#define STANDIN_EXPORT
#endif

namespace standin {
extern const unsigned long kNotFound;
extern const unsigned long kAccessDenied;
void SetError(unsigned long code);  // SetLastError / errno
std::string StateDirText();
}  // namespace standin
