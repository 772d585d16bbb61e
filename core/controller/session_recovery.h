#pragma once
// Undoing a session that a killed process left behind, from its session journal: at service
// start before the pipe serves anything, and when a process's controller is first created.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/proxy/system_proxy.h"
#include "core/text/line_sink.h"

namespace corvane::journal {

struct RecoveryEnv {
  // RunHiddenCommand(command, timeoutMs, logFailure).
  std::function<bool(const std::string&, std::uint32_t, bool)> runCommand;
  // Whether the journal's own process still runs (by the image's file name).
  std::function<bool(std::uint32_t pid, const std::string& image)> processRunsImage;
  // Whether a child still runs exactly that program, as this account.
  std::function<bool(std::uint32_t pid, const std::filesystem::path& image)> processRunsExactImage;
  // The xray.exe and tun2socks.exe this installation starts; asked only for a journal with children.
  std::function<std::vector<std::filesystem::path>()> installedImages;
  // Whether the journal's folder is the system's and this account's only (owner and access list).
  std::function<bool(const std::filesystem::path& folder)> folderIsSecure;
  std::function<bool(std::uint32_t pid)> endProcess;
  std::function<bool(SystemProxySettings&)> readProxy;
  std::function<bool(const SystemProxySettings&)> restoreProxy;
  std::string account;           // whose system proxy this process may restore
  std::uint32_t selfPid = 0;
  std::filesystem::path tempDir;  // where the temporary configuration folders are
  text::LineSink log;             // the tunnel log
};

// The machine's commands, processes, system proxy, account and temporary folder.
RecoveryEnv SystemRecoveryEnv();

struct RecoveryReport {
  bool found = false;     // a journal was there
  bool setAside = false;  // it could not be trusted and was renamed aside
  bool live = false;      // its process still runs: left alone
  int undone = 0;
  int leftAlone = 0;
};

// Undoes the journal at `path` and removes it, with a copy an interrupted write left beside it.
// A journal that is not a regular file of bounded size in a secure folder, cannot be read, is
// half-written, or names anything that fails its check is renamed to "<path>.bad" and nothing
// of it is used. Never throws.
RecoveryReport RecoverLeftoverSession(const std::filesystem::path& path, const RecoveryEnv& env);

// RecoverLeftoverSession of this process's journal with the machine's env, once per process.
void RecoverProcessSessionOnce();

}  // namespace corvane::journal
