#ifndef CORVANE_PLUGIN_ELEVATION_H_
#define CORVANE_PLUGIN_ELEVATION_H_
// Whether the host application runs elevated, its elevated restart, and the choice between
// the tunnel service and the in-process controller.
#include <filesystem>
#include <functional>
#include <string>

namespace corvane::plugin {

// The process token's elevation (stand-in target: effective user root).
bool IsProcessElevated();
// Launches an elevated copy of the host executable with "--elevated" and asks this one to
// quit; true when the launch succeeded.
bool RequestElevationRestart();
// The tunnel service is installed.
bool ShouldUseTunnelService();

// Replaces parts of the above for tests; an empty function keeps the machine's behaviour.
struct ElevationSeam {
  std::function<bool()> isElevated;
  std::function<bool(const std::filesystem::path& executable, const std::wstring& parameters)> launchElevated;
  std::function<void()> postQuit;
};
// nullptr: the machine's again. The seam must outlive its use.
void SetElevationSeamForTest(const ElevationSeam* seam);

namespace detail {
bool TokenIsElevated();
// Full path of the process's main module; empty when it cannot be had.
std::filesystem::path HostExecutable();
// Starts executable elevated ("runas") with parameters; does not wait for it.
bool LaunchElevated(const std::filesystem::path& executable, const std::wstring& parameters);
// Ends the calling thread's message loop.
void PostQuit();
}  // namespace detail

}  // namespace corvane::plugin

#endif  // CORVANE_PLUGIN_ELEVATION_H_
