#include "tests/standins/standin_world.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <gtest/gtest.h>

#include "core/log/tunnel_log.h"
#include "tests/standins/standin_os.h"
#include "tests/support/test_support.h"

namespace corvane::testing {

namespace fs = std::filesystem;

StandinWorld::StandinWorld() {
  fs::create_directories(bin());
  fs::create_directories(root() / "programdata");
  fs::create_directories(root() / "localappdata");
  for (const auto& entry : fs::directory_iterator(StandinBuildDir()))
    if (entry.is_regular_file()) fs::copy_file(entry.path(), bin() / entry.path().filename());
  const std::string oldPath = os::GetEnv("PATH").value_or("");
  env_.push_back(std::make_unique<ScopedEnv>("PATH", bin().string() + PathListSeparator() + oldPath));
  env_.push_back(std::make_unique<ScopedEnv>("CORVANE_STANDIN_SCOPE", root().string()));
  env_.push_back(std::make_unique<ScopedEnv>("CORVANE_STANDIN_LOG", (root() / "calls.log").string()));
  env_.push_back(std::make_unique<ScopedEnv>("CORVANE_PROGRAMDATA", (root() / "programdata").string()));
  // A host's own session journal lives in its account's folder: one per world.
  env_.push_back(std::make_unique<ScopedEnv>("CORVANE_LOCALAPPDATA", (root() / "localappdata").string()));
  env_.push_back(std::make_unique<ScopedEnv>("CORVANE_XRAY_FAULT", std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("CORVANE_TUN2SOCKS_FAULT", std::nullopt));
}

StandinWorld::~StandinWorld() { KillAll(); }

void StandinWorld::KillAll() const {
  std::string scope = standin::ComparablePath(root().string());
  if (scope.back() != '/') scope += '/';
  for (const auto& p : standin::ListProcesses())
    if (standin::ComparablePath(p.imagePath).rfind(scope, 0) == 0) standin::KillProcess(p.pid);
  KillOrphanConsoles();
}

void KillOrphanConsoles() {
  const auto processes = standin::ListProcesses();
  // Wine gives each console program started without a window a headless conhost.exe,
  // which now and then outlives the program and keeps the test's output pipe open.
  // One whose creator has gone serves nothing any more: end it.
  auto alive = [&](std::uint32_t pid) {
    return std::any_of(processes.begin(), processes.end(), [&](const standin::ProcessEntry& e) { return e.pid == pid; });
  };
  for (const auto& p : processes)
    if (standin::ComparablePath(p.imageName) == "conhost.exe" && p.parentPid != 0 && !alive(p.parentPid))
      standin::KillProcess(p.pid);
}

std::vector<std::string> StandinWorld::Calls() const { return SplitLines(ReadFileBytes(root() / "calls.log")); }

fs::path StandinWorld::WriteConfig(const std::string& name, const std::string& text) const {
  const fs::path path = root() / name;
  WriteFileBytes(path, text);
  return path;
}

int FreeLoopbackPort() {
  standin::NetInit();
  const auto s = standin::ListenTcp("127.0.0.1", 0);
  const int port = standin::LocalPort(s);
  standin::CloseSocket(s);
  return port;
}

std::vector<std::string> TunnelLogLines() { return SplitLines(ReadFileBytes(log::CurrentLogPath())); }

bool TunnelLogHasLine(const std::string& endsWith, std::size_t from) {
  const auto lines = TunnelLogLines();
  for (std::size_t i = from; i < lines.size(); ++i)
    if (const std::string& line = lines[i]; line.size() >= endsWith.size() && line.compare(line.size() - endsWith.size(), endsWith.size(), endsWith) == 0)
      return true;
  return false;
}

namespace {
// Consoles can outlive the last test by a moment; the last sweep runs after all tests.
class ConsoleSweep : public ::testing::Environment {
 public:
  void TearDown() override {
    for (int i = 0; i < 5; ++i) {
      KillOrphanConsoles();
      standin::SleepMs(100);
    }
  }
};
const auto* const kSweep = ::testing::AddGlobalTestEnvironment(new ConsoleSweep);
}  // namespace

}  // namespace corvane::testing
