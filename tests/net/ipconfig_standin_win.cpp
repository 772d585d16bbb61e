/*
 * Writes an ipconfig.cmd batch file that echoes each given line; the .cmd extension lets the
 * command interpreter run it.
 */
#include "tests/net/ipconfig_standin.h"
#include "tests/support/test_support.h"

namespace corvane::testing {

void WriteIpconfigStandin(const std::filesystem::path& dir, const std::vector<std::string>& lines) {
  // With echo off, the batch commands themselves are not printed, so the output holds only the
  // echoed lines.
  std::string script = "@echo off\r\n";
  for (const auto& line : lines) script += "echo " + line + "\r\n";
  WriteFileBytes(dir / "ipconfig.cmd", script);
}

// The separator between PATH entries on Windows.
char PathListSeparator() { return ';'; }

}  // namespace corvane::testing
