#include <windows.h>
#include <psapi.h>

#include "tests/standins/standin_os.h"
#include "tests/tunnel/bench/process_meter.h"

namespace corvane::bench {
namespace {

double Seconds(const FILETIME& t) {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  // FILETIME durations count 100 ns units, so 10,000,000 units make one second.
  return static_cast<double>(v.QuadPart) / 1e7;
}

double ProcessSeconds(HANDLE process) {
  FILETIME created, exited, kernel, user;
  // A process whose times cannot be read adds 0.
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return Seconds(kernel) + Seconds(user);
}

}  // namespace

// Windows keeps no total of ended children: a short run that ended is not in the figure.
double SessionCpuSeconds() {
  double total = ProcessSeconds(::GetCurrentProcess());
  for (const auto& p : standin::ListProcesses()) {
    if (p.imageName != "xray.exe" && p.imageName != "tun2socks.exe") continue;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid);
    if (!process) continue;
    total += ProcessSeconds(process);
    ::CloseHandle(process);
  }
  return total;
}

std::uint64_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

}  // namespace corvane::bench
