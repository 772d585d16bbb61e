#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/standins/standin_os.h"
#include "tests/tunnel/bench/process_meter.h"

namespace corvane::bench {
namespace {

// Fields 14-17 of /proc/PID/stat: utime, stime, cutime, cstime in clock ticks.
double StatSeconds(const std::string& pid, bool withChildren) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text;
  std::getline(in, text);
  // The text after ')' and its space begins at field 3, and the eleven reads below skip fields 3
  // to 13.
  const auto close = text.rfind(')');  // the command name may hold spaces
  // A stat file that is missing or unreadable gives 0 seconds.
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double utime = 0, stime = 0, cutime = 0, cstime = 0;
  fields >> utime >> stime >> cutime >> cstime;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (utime + stime + (withChildren ? cutime + cstime : 0)) / ticks;
}

}  // namespace

double SessionCpuSeconds() {
  double total = StatSeconds("self", true);
  for (const auto& p : standin::ListProcesses())
    if (p.imageName == "xray.exe" || p.imageName == "tun2socks.exe") total += StatSeconds(std::to_string(p.pid), false);
  return total;
}

std::uint64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  // The second figure of statm counts resident pages; e.g. 2000 pages of 4096 bytes give 8192000
  // bytes.
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace corvane::bench
