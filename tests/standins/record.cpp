#include "tests/standins/record.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "tests/standins/standin_os.h"

namespace standin {

std::string RecordInvocation(const std::string& name, int argc, char** argv) {
  std::string line = name;
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  const std::string log = Env("CORVANE_STANDIN_LOG");
  if (!log.empty()) {
    // One append per line; concurrent stand-ins each add whole lines.
    if (std::FILE* f = std::fopen(log.c_str(), "ab")) {
      const std::string text = line + "\n";
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  return line;
}

int ChosenExitCode(const std::string& name, int fallback) {
  std::string key = "CORVANE_STANDIN_EXIT_";
  for (char c : name) key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string value = Env(key.c_str());
  return value.empty() ? fallback : std::atoi(value.c_str());
}

}  // namespace standin
