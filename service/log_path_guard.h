#pragma once
// The service runs Xray with its own rights, on a configuration any local user can send.
// Xray's "log" block may name files to write ("access", "error"); the service empties those
// names, so Xray logs to its standard streams, which the output readers already forward.
#include <string>

namespace corvane::service {

// The configuration with the values of "log" → "access" and "error" emptied ("none" is
// kept: it writes nothing). Every other byte is kept. One pass, no recursion.
// Keys are matched the way Xray's JSON reader matches them: escapes decoded, case folded,
// comments skipped.
std::string NeutraliseLogFilePaths(const std::string& config);

}  // namespace corvane::service
