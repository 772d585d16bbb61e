/*
 * Builds the quoted command lines that start xray and tun2socks, and splits such a line back into
 * arguments by the Windows C-runtime quoting rules. The builders only wrap each path in double
 * quotes and escape nothing inside it.
 */
#include "core/process/command_line.h"

namespace corvane {

std::string XrayRunCommandLine(const std::string& xrayPath, const std::string& configPath) {
  return "\"" + xrayPath + "\" -config \"" + configPath + "\"";
}

std::string XrayTestCommandLine(const std::string& xrayPath, const std::string& configPath) {
  return "\"" + xrayPath + "\" run -test -config \"" + configPath + "\"";
}

std::string XrayCaptureCommandLine(const std::string& xrayPath, const std::string& arguments) {
  return "\"" + xrayPath + "\" " + arguments;
}

std::string Tun2SocksCommandLine(const std::string& tun2socksPath, std::uint16_t socksPort) {
  const std::string proxy = "socks5://127.0.0.1:" + std::to_string(socksPort);
  return "\"" + tun2socksPath + "\" -device tun://Corvane" + " -proxy " + proxy + " -loglevel info";
}

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> args;
  std::string current;
  bool inArg = false;
  bool quoted = false;
  const std::size_t n = commandLine.size();
  for (std::size_t i = 0; i < n;) {
    const char c = commandLine[i];
    if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (inArg) {
        args.push_back(current);
        current.clear();
        inArg = false;
      }
      ++i;
      continue;
    }
    // Any character outside quotes, even a quote, starts an argument, so "" alone yields one empty
    // argument while blank input yields none.
    inArg = true;
    if (c == '\\') {
      std::size_t slashes = 0;
      while (i < n && commandLine[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < n && commandLine[i] == '"') {
        // An even count leaves the quote unread, so it toggles quoting on the next pass; an odd
        // count consumes it, e.g. three backslashes then a quote give one backslash and a literal
        // quote.
        current.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          current += '"';
          ++i;
        }
      } else {
        current.append(slashes, '\\');
      }
      continue;
    }
    if (c == '"') {
      // Inside quotes, "a""b" gives a"b and quoting stays on.
      if (quoted && i + 1 < n && commandLine[i + 1] == '"') {
        current += '"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current += c;
    ++i;
  }
  if (inArg) args.push_back(current);
  return args;
}

}  // namespace corvane
