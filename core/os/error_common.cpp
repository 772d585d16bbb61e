/*
 * Joins the failing call, its numeric code and the platform's message into one line.
 */
#include "core/os/error.h"

namespace corvane::os {

std::string Describe(const OsError& error) {
  return error.call + " failed: " + std::to_string(error.code) + " (" + ErrorMessage(error.code) + ")";
}

}  // namespace corvane::os
