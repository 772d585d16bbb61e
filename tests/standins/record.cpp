#include "tests/standins/record.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/standins/standin_os.h"

namespace standin {

std::string RecordInvocation(const std::string& name, int argc, char** argv) {
  std::string line = name;
  const std::vector<std::string> args = Arguments(argc, argv);
  // args[0] is the program's own path, so it is left out and `name` stands in its place.
  for (std::size_t i = 1; i < args.size(); ++i) line += " " + args[i];
  const std::string log = Env("CORVANE_STANDIN_LOG");
  if (!log.empty()) {
    // One append per line; concurrent stand-ins each add whole lines.
    std::ofstream out(std::filesystem::u8path(log), std::ios::binary | std::ios::app);
    out << (line + "\n") << std::flush;
  }
  return line;
}

int ChosenExitCode(const std::string& name, int fallback) {
  std::string key = "CORVANE_STANDIN_EXIT_";
  // Example: name "route" reads CORVANE_STANDIN_EXIT_ROUTE; a value that is not a number gives 0
  // through atoi.
  for (char c : name) key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string value = Env(key.c_str());
  return value.empty() ? fallback : std::atoi(value.c_str());
}

void HoldIfAsked(const std::string& line) {
  const std::string hold = Env("CORVANE_STANDIN_HOLD");
  const std::string at = Env("CORVANE_STANDIN_HOLD_AT");
  std::error_code ec;
  // The hold happens only when both variables are set, the line contains the text, and the hold
  // file already exists.
  if (hold.empty() || at.empty() || line.find(at) == std::string::npos ||
      !std::filesystem::exists(std::filesystem::u8path(hold), ec))
    return;
  // The ".held" file tells the test the caller has reached this point.
  std::ofstream(std::filesystem::u8path(hold + ".held")) << line << "\n";
  // 3000 checks of 20 ms each cap the wait at 60 s; deleting the hold file ends it sooner.
  for (int i = 0; i < 3000 && std::filesystem::exists(std::filesystem::u8path(hold), ec); ++i) SleepMs(20);
}

}  // namespace standin
