/*
 * Writes a /bin/sh script named ipconfig that prints each given line, and makes it executable so a
 * lookup through PATH runs it.
 */
#include <sys/stat.h>

#include "tests/net/ipconfig_standin.h"
#include "tests/support/test_support.h"

namespace corvane::testing {

void WriteIpconfigStandin(const std::filesystem::path& dir, const std::vector<std::string>& lines) {
  std::string script = "#!/bin/sh\n";
  // Each line is passed as a single-quoted printf argument, so the shell prints it literally with
  // a newline.
  for (const auto& line : lines) script += "printf '%s\\n' '" + line + "'\n";
  const auto path = dir / "ipconfig";
  WriteFileBytes(path, script);
  ::chmod(path.c_str(), 0755);
}

// The separator between PATH entries on POSIX.
char PathListSeparator() { return ':'; }

}  // namespace corvane::testing
