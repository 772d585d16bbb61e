/*
 * Turns a Windows-style route command into an "ip route" command and runs it through the shell,
 * returning its exit status. The arguments are parsed into destination, mask, gateway and metric,
 * checked to hold only digits and dots, and the mask is turned into a prefix length.
 */
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/standins/route_apply.h"

namespace standin {

namespace {
int PrefixLength(const std::string& mask) {
  unsigned parts[4] = {};
  if (std::sscanf(mask.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) != 4) return 32;
  int bits = 0;
  for (unsigned part : parts)
    for (int b = 7; b >= 0; --b) bits += (part >> b) & 1u;
  return bits;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Only digits and dots pass, which keeps shell syntax out of the command line built below.
bool SafeToken(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789.") == std::string::npos;
}
}  // namespace

int ApplyRoute(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return 1;
  const std::string verb = Upper(args[0]);
  const std::string dest = args[1];
  std::string mask = "255.255.255.255", gateway, metric;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string word = Upper(args[i]);
    // A keyword with no value after it falls through to the gateway branch; the IF value is read
    // and dropped, and words after the first gateway are ignored.
    if (word == "MASK" && i + 1 < args.size()) mask = args[++i];
    else if (word == "METRIC" && i + 1 < args.size()) metric = args[++i];
    else if (word == "IF" && i + 1 < args.size()) ++i;
    else if (gateway.empty()) gateway = args[i];
  }
  if (!SafeToken(dest) || !SafeToken(mask) || (!gateway.empty() && !SafeToken(gateway)) ||
      (!metric.empty() && !SafeToken(metric)))
    return 1;
  std::string command;
  const std::string target = dest + "/" + std::to_string(PrefixLength(mask));
  if (verb == "ADD" && !gateway.empty())
    command = "ip route replace " + target + " via " + gateway + (metric.empty() ? "" : " metric " + metric);
  else if (verb == "DELETE")
    command = "ip route del " + target + (gateway.empty() ? "" : " via " + gateway);
  else
    return 1;
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  // A failed start of the shell or a command ended by a signal gives 1; otherwise the command's
  // own exit code.
  return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : 1;
}

}  // namespace standin
