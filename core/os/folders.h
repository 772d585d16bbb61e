#pragma once
// The machine's well-known folders and this program's own location.
// On the stand-in target each folder is fixed and can be redirected by an environment
// variable, so tests never touch the real system folders.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::os {

// Value of an environment variable, or nothing when unset.
std::optional<std::string> GetEnv(const std::string& name);

// Sets (or, with nothing, removes) an environment variable of this process. Texts are
// UTF-8; on Windows the value is stored as wide text.
void SetEnv(const std::string& name, const std::optional<std::string>& value);
// Sets an environment variable to a path (wide on Windows, so no character is lost);
// children started afterwards see it.
void SetEnvPath(const std::string& name, const std::filesystem::path& value);
// Held while the environment is written or handed to a new program, so a program started on
// one thread never reads an environment another thread is rewriting.
std::mutex& EnvironmentMutex();

// "C:\ProgramData" (stand-in: $CORVANE_PROGRAMDATA or /var/lib).
std::filesystem::path ProgramDataDir();
// The user's temporary-files folder (stand-in: $TMPDIR or /tmp); an empty path when the
// system cannot name it, so a write there fails instead of landing in a shared folder.
std::filesystem::path TempDir();
// Roaming application data; nothing when it cannot be had (stand-in: $CORVANE_APPDATA).
std::optional<std::filesystem::path> RoamingAppDataDir();
// The account's own local application data; nothing when it cannot be had (stand-in:
// $CORVANE_LOCALAPPDATA, else ~/.local/share).
std::optional<std::filesystem::path> LocalAppDataDir();
// Program files; nothing when it cannot be had (stand-in: $CORVANE_PROGRAMFILES).
std::optional<std::filesystem::path> ProgramFilesDir();
// Full path of the running executable (module file name); nothing when it cannot be had.
std::optional<std::filesystem::path> ExecutablePath();

// Set by the service program before anything else: its temporary configurations then go
// below "<ProgramData>\Corvane", a folder only it and administrators write, never into the
// shared temporary folder of its account.
void SetServiceProcess(bool service);
bool IsServiceProcess();

}  // namespace corvane::os
