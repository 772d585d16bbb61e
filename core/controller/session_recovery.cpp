/*
 * Reads the session journal a process left behind and undoes what it records: child processes,
 * IPv4 and IPv6 routes, IPv6 addresses, DNS servers, the system proxy and temporary configuration
 * files. Every check and action goes through a RecoveryEnv. SystemRecoveryEnv fills it with the
 * machine's functions, and callers can hand in their own. Recover first decides whether the
 * journal can be believed; a journal that fails any check is set aside with nothing of it used,
 * and one whose owner still runs is left alone. Otherwise it undoes entries in teardown order and
 * then deletes the journal.
 */
#include "core/controller/session_recovery.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "core/assets/asset_finder.h"
#include "core/assets/path_text.h"
#include "core/assets/temp_config.h"
#include "core/journal/journal_os.h"
#include "core/journal/session_journal.h"
#include "core/log/tunnel_log.h"
#include "core/os/folders.h"
#include "core/os/secure_files.h"
#include "core/process/hidden_command.h"

namespace corvane::journal {

namespace fs = std::filesystem;

namespace {

// Time limit for each undo command: 15000 ms, so a hung command holds recovery up for at most 15
// seconds.
constexpr std::uint32_t kCommandLimitMs = 15000;

// ASCII-only lowercasing; every byte outside 'A'-'Z', including UTF-8 sequences, passes unchanged,
// e.g. "TUN2SOCKS.EXE" becomes "tun2socks.exe".
std::string Lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Paths compare as the file system does: without case on Windows.
std::string Comparable(const fs::path& path) {
  // lexically_normal drops "." and ".." steps and, on Windows, turns '/' into '\', so
  // "C:/a/./xray.exe" and "C:\a\xray.exe" compare equal.
  const std::string text = Utf8Path(path.lexically_normal());
  return fs::path::preferred_separator == '\\' ? Lower(text) : text;
}

// A relative image never qualifies, and empty entries in the installed list are skipped, so an
// empty list rejects every child.
bool IsInstalledImage(const fs::path& image, const std::vector<fs::path>& installed) {
  if (!image.is_absolute()) return false;
  for (const auto& candidate : installed)
    if (!candidate.empty() && Comparable(candidate) == Comparable(image)) return true;
  return false;
}

// report.setAside is set even when the move fails and the journal is deleted instead.
void SetAside(const fs::path& path, const std::string& why, const RecoveryEnv& env, RecoveryReport& report) {
  report.setAside = true;
  os::OsError error;
  const fs::path aside = path.string() + ".bad";
  if (MoveAside(path, aside, &error)) {
    env.log("Session journal set aside (" + why + "): " + Utf8Path(aside));
    return;
  }
  // A journal that cannot be moved is removed, so it is never read again.
  std::error_code ec;
  fs::remove(path, ec);
  env.log("Session journal removed (" + why + "), it could not be set aside: " + os::Describe(error));
}

// symlink_status makes a link count as present even when its target is gone; a status error counts
// as absent.
bool Present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

RecoveryReport Recover(const fs::path& path, const RecoveryEnv& env) {
  RecoveryReport report;
  // The "<path>.new" copy is what a journal write leaves when killed before its rename.
  const fs::path half = path.string() + ".new";
  if (!Present(path) && !Present(half)) return report;
  // Nothing in a folder another account could prepare is believed.
  if (!env.folderIsSecure(path.parent_path())) {
    if (Present(path)) {
      report.found = true;
      SetAside(path, "its folder is not private", env, report);
    }
    return report;
  }
  // A write killed before its rename; the journal itself is still whole.
  if (Present(half)) {
    std::error_code ec;
    fs::remove(half, ec);
    env.log("Session journal: removed a copy whose write was interrupted");
  }
  std::string bytes;
  os::OsError error;
  switch (ReadRegularFile(path, kMaxJournalBytes, bytes, &error)) {
    // Also reached when only the ".new" copy existed: it was removed above, and the report keeps
    // found false.
    case ReadOutcome::kAbsent:
      return report;
    case ReadOutcome::kRead:
      break;
    case ReadOutcome::kNotRegularFile:
      report.found = true;
      SetAside(path, "not a regular file", env, report);
      return report;
    case ReadOutcome::kTooLarge:
      report.found = true;
      SetAside(path, "too large", env, report);
      return report;
    case ReadOutcome::kUnreadable:
      report.found = true;
      SetAside(path, "unreadable: " + os::Describe(error), env, report);
      return report;
  }
  report.found = true;
  std::string why;
  // On failure DecodeJournal fills `why`, which becomes the reason in the set-aside log line.
  const auto journal = DecodeJournal(bytes, why);
  if (!journal) {
    SetAside(path, why, env, report);
    return report;
  }
  // Every entry is checked before anything is undone, so one bad entry rejects the whole journal.
  // The installed list is asked for at most once, and only when a child entry exists.
  std::vector<fs::path> installed;
  bool askedInstalled = false;
  for (const Entry& e : journal->entries) {
    if (e.kind == Entry::Kind::kFile && !assets::IsTempConfigPath(PathFromUtf8(e.file), env.tempDir)) {
      SetAside(path, "file outside the temporary folders", env, report);
      return report;
    }
    if (e.kind != Entry::Kind::kChild) continue;
    if (!askedInstalled) {
      installed = env.installedImages();
      askedInstalled = true;
    }
    if (!IsInstalledImage(PathFromUtf8(e.child.image), installed)) {
      SetAside(path, "a program this installation does not start", env, report);
      return report;
    }
  }
  // A journal naming this process's own pid is never treated as live. A live owner running the
  // recorded image keeps its journal untouched, with report.live set.
  if (journal->ownerPid != env.selfPid && env.processRunsImage(journal->ownerPid, journal->ownerImage)) {
    report.live = true;
    env.log("Session journal left alone: its process " + std::to_string(journal->ownerPid) + " still runs");
    return report;
  }

  env.log("Undoing a session left behind by process " + std::to_string(journal->ownerPid));
  // Children first, tun2socks before Xray as at teardown.
  std::vector<ChildRecord> children;
  for (const Entry& e : journal->entries)
    if (e.kind == Entry::Kind::kChild) children.push_back(e.child);
  const auto isTun2Socks = [](const ChildRecord& c) { return Lower(Utf8Path(PathFromUtf8(c.image).filename())) == "tun2socks.exe"; };
  // Stable sort: tun2socks entries move ahead and each group keeps its journal order, e.g. [xray
  // A, tun2socks B, xray C] becomes [B, A, C].
  std::stable_sort(children.begin(), children.end(),
                   [&](const ChildRecord& a, const ChildRecord& b) { return isTun2Socks(a) && !isTun2Socks(b); });
  for (const ChildRecord& child : children) {
    const std::string name = Utf8Path(PathFromUtf8(child.image).filename());
    // The exact-image check keeps a reused pid, now held by another program, from being ended;
    // such a child only counts as left alone.
    if (!env.processRunsExactImage(child.pid, PathFromUtf8(child.image))) {
      ++report.leftAlone;
      env.log("Recovered: process " + std::to_string(child.pid) + " no longer runs " + name + ", left alone");
      continue;
    }
    if (!env.endProcess(child.pid)) {
      ++report.leftAlone;
      env.log("Recovered: could not end " + name + " (pid " + std::to_string(child.pid) + ")");
      continue;
    }
    ++report.undone;
    env.log("Recovered: ended " + name + " (pid " + std::to_string(child.pid) + ")");
  }

  // Routes with the teardown's commands: the adapter's default route first.
  std::set<std::string> done;
  // `done` removes duplicate commands, so a route journaled twice is deleted once and counted
  // once. The command's result is not checked: each distinct command counts as undone.
  auto undo = [&](const std::string& command, const std::string& line) {
    if (!done.insert(command).second) return;
    env.runCommand(command, kCommandLimitMs, false);
    ++report.undone;
    env.log(line);
  };
  // Routes with an interface go first, in destination/prefix-length form. IPv6 routes, IPv6
  // addresses, routes without an interface and then DNS follow, each in its own pass.
  for (const Entry& e : journal->entries) {
    if (e.kind != Entry::Kind::kRoute || e.route.interfaceName.empty()) continue;
    const std::string prefix = e.route.destination + "/" + std::to_string(*MaskPrefixLength(e.route.mask));
    undo("netsh interface ip delete route " + prefix + " \"" + e.route.interfaceName + "\"",
         "Recovered: removed route " + prefix + " via " + e.route.interfaceName);
  }
  for (const Entry& e : journal->entries) {
    if (e.kind != Entry::Kind::kRoute6) continue;
    undo("netsh interface ipv6 delete route " + e.ipv6.value + " \"" + e.ipv6.interfaceName + "\"",
         "Recovered: removed route " + e.ipv6.value + " via " + e.ipv6.interfaceName);
  }
  for (const Entry& e : journal->entries) {
    if (e.kind != Entry::Kind::kAddress6) continue;
    undo("netsh interface ipv6 delete address \"" + e.ipv6.interfaceName + "\" " + e.ipv6.value,
         "Recovered: removed address " + e.ipv6.value + " of " + e.ipv6.interfaceName);
  }
  // Routes recorded without an interface are deleted by destination alone.
  for (const Entry& e : journal->entries) {
    if (e.kind != Entry::Kind::kRoute || !e.route.interfaceName.empty()) continue;
    undo("route DELETE " + e.route.destination, "Recovered: removed route " + e.route.destination);
  }
  for (const Entry& e : journal->entries) {
    if (e.kind != Entry::Kind::kDns) continue;
    undo("netsh interface ipv4 delete dns name=\"" + e.dnsInterface + "\" all",
         "Recovered: removed DNS servers of " + e.dnsInterface);
  }

  for (const Entry& e : journal->entries) {
    if (e.kind != Entry::Kind::kProxy) continue;
    // Only the account that owns the setting restores it; e.proxy keeps the settings from before
    // the session, and e.proxy.ours keeps the server the session set.
    if (e.proxy.account != env.account) {
      ++report.leftAlone;
      env.log("Recovered: system proxy of another account left alone");
      continue;
    }
    SystemProxySettings now;
    // Restored only while the proxy flag is still on and the server still equals the one the
    // session set, so a later change by the user survives.
    const bool ours = env.readProxy(now) && (now.flags & kProxyFlagsProxy) != 0 && now.server == e.proxy.ours;
    if (!ours) {
      ++report.leftAlone;
      env.log("Recovered: system proxy changed since, left alone");
      continue;
    }
    if (env.restoreProxy(SystemProxySettings{e.proxy.flags, e.proxy.server, e.proxy.bypass})) {
      ++report.undone;
      env.log("Recovered: system proxy restored");
    } else {
      ++report.leftAlone;
      env.log("Recovered: system proxy could not be restored");
    }
  }

  for (const Entry& e : journal->entries) {
    if (e.kind != Entry::Kind::kFile) continue;
    std::error_code ec;
    // remove returns false when the file is already gone or cannot be removed; neither case is
    // counted.
    if (!fs::remove(PathFromUtf8(e.file), ec)) continue;  // already gone
    ++report.undone;
    env.log("Recovered: removed temporary file " + Utf8Path(PathFromUtf8(e.file).filename()));
  }

  std::error_code ec;
  // The journal is deleted even when some entries were left alone, so those are not tried again on
  // a later start.
  fs::remove(path, ec);
  env.log("Recovered leftover session: " + std::to_string(report.undone) + " undone, " +
          std::to_string(report.leftAlone) + " left alone");
  return report;
}

}  // namespace

RecoveryEnv SystemRecoveryEnv() {
  RecoveryEnv env;
  env.runCommand = [](const std::string& command, std::uint32_t timeoutMs, bool logFailure) {
    return RunHiddenCommand(command, timeoutMs, logFailure);
  };
  env.processRunsImage = ProcessRunsImage;
  env.processRunsExactImage = ProcessRunsExactImage;
  // The three finders log a line for each program they find, so asking for this list writes to the
  // log.
  env.installedImages = [] {
    std::vector<fs::path> images;
    for (const auto& found : {FindXrayForTunnel(), FindTun2Socks(), FindXrayForProxy()})
      if (found) images.push_back(*found);
    return images;
  };
  // Checked only: a folder taken over from another account would still hold what it planted.
  env.folderIsSecure = [](const fs::path& folder) { return os::IsSecureFolder(folder, nullptr); };
  env.endProcess = EndProcess;
  env.readProxy = ReadSystemProxy;
  env.restoreProxy = RestoreSystemProxy;
  env.account = CurrentAccount();
  env.selfPid = CurrentProcessId();
  // The same root the configuration writers use, so IsTempConfigPath accepts exactly the folders
  // this kind of process writes to.
  env.tempDir = assets::TempConfigRoot();
  env.log = [](const std::string& line) { TunnelLog(line); };
  return env;
}

RecoveryReport RecoverLeftoverSession(const fs::path& path, const RecoveryEnv& env) {
  try {
    return Recover(path, env);
  } catch (...) {
    RecoveryReport report;
    report.found = true;
    return report;
  }
}

void RecoverProcessSessionOnce() {
  static std::once_flag once;
  // The inner catch keeps the lambda from throwing, so call_once counts the first attempt as done,
  // whatever its outcome.
  std::call_once(once, [] {
    try {
      RecoverLeftoverSession(ProcessJournal().Path(), SystemRecoveryEnv());
    } catch (...) {
    }
  });
}

}  // namespace corvane::journal
