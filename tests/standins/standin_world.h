#pragma once
// A private copy of the stand-in programs for one test: its own folder first on PATH,
// invocations recorded to its own file, taskkill limited to it, and every stand-in
// still running in it killed when the test ends (also when it fails).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace corvane::testing {

// The folder of the built stand-ins (CORVANE_STANDIN_DIR) in this platform's path form.
std::filesystem::path StandinBuildDir();
// A Unix path handed over by ctest or the world runner, in this platform's path form.
std::filesystem::path FromUnixPath(std::string path);
// PATH list separator of this platform.
char PathListSeparator();

class StandinWorld {
 public:
  StandinWorld();
  ~StandinWorld();
  StandinWorld(const StandinWorld&) = delete;
  StandinWorld& operator=(const StandinWorld&) = delete;

  const std::filesystem::path& root() const { return folder_.path(); }
  std::filesystem::path bin() const { return root() / "bin"; }
  std::filesystem::path xray() const { return bin() / "xray.exe"; }
  std::filesystem::path tun2socks() const { return bin() / "tun2socks.exe"; }

  // Lines the command stand-ins recorded so far.
  std::vector<std::string> Calls() const;
  // Writes a configuration file below root() and returns its path.
  std::filesystem::path WriteConfig(const std::string& name, const std::string& text) const;
  // Kills every stand-in that runs from this world's folder.
  void KillAll() const;

 private:
  TempFolder folder_{"standins"};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Ends Wine's headless consoles whose creating program has gone (nothing elsewhere).
void KillOrphanConsoles();

// A free loopback TCP port (bound, read, released).
int FreeLoopbackPort();

// The tunnel log's lines (whole file; tests match their own unique lines).
std::vector<std::string> TunnelLogLines();
// A line ending in `endsWith`, among the lines from index `from` on.
bool TunnelLogHasLine(const std::string& endsWith, std::size_t from = 0);

}  // namespace corvane::testing
