// Test stand-in for the command interpreter (Windows build only): writes the command line it
// received, exactly, as one line to $CORVANE_INTERPRETER_LOG and exits 0 without running it.
// It lives in a folder of its own, which a test makes the current folder: the search for the
// first word of a command line looks there before the system folder.
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/standins/standin_os.h"

int main() {
  const std::string log = standin::Env("CORVANE_INTERPRETER_LOG");
  if (log.empty()) return 1;
  std::ofstream out(std::filesystem::u8path(log), std::ios::binary | std::ios::app);
  out << (standin::ReceivedCommandLine() + "\n") << std::flush;
  return out ? 0 : 1;
}
