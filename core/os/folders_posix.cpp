/*
 * POSIX folder lookups: each folder comes from an environment variable with a fixed or HOME-based
 * fallback, and an empty variable counts as unset. Environment writes hold EnvironmentMutex so
 * they never overlap a program start that holds it.
 */
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/os/folders.h"

namespace corvane::os {

// A variable that is set but empty comes back as an empty string, not as nothing; the lookups
// below test for that themselves.
std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::mutex& EnvironmentMutex() {
  static std::mutex mutex;
  return mutex;
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  std::lock_guard<std::mutex> lock(EnvironmentMutex());
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

void SetEnvPath(const std::string& name, const std::filesystem::path& value) {
  // setenv rewrites the environment even for an equal value, racing with threads that start
  // programs at that moment; an unchanged value is left alone.
  std::lock_guard<std::mutex> lock(EnvironmentMutex());
  const char* current = ::getenv(name.c_str());
  if (current && value.native() == current) return;
  ::setenv(name.c_str(), value.c_str(), 1);
}

namespace {
std::filesystem::path EnvOr(const char* name, const char* fallback) {
  auto value = GetEnv(name);
  // An empty value also falls back, so CORVANE_PROGRAMDATA set to "" still gives /var/lib.
  return (value && !value->empty()) ? std::filesystem::path(*value) : std::filesystem::path(fallback);
}
}  // namespace

std::filesystem::path ProgramDataDir() { return EnvOr("CORVANE_PROGRAMDATA", "/var/lib"); }

std::filesystem::path TempDir() { return EnvOr("TMPDIR", "/tmp"); }

// Without the variable this falls back to $HOME/.config, and it gives nothing only when HOME is
// unset or empty too.
std::optional<std::filesystem::path> RoamingAppDataDir() {
  auto value = GetEnv("CORVANE_APPDATA");
  if (value && !value->empty()) return std::filesystem::path(*value);
  auto home = GetEnv("HOME");
  if (home && !home->empty()) return std::filesystem::path(*home) / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> LocalAppDataDir() {
  auto value = GetEnv("CORVANE_LOCALAPPDATA");
  if (value && !value->empty()) return std::filesystem::path(*value);
  auto home = GetEnv("HOME");
  if (home && !home->empty()) return std::filesystem::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> ProgramFilesDir() {
  auto value = GetEnv("CORVANE_PROGRAMFILES");
  if (value && !value->empty()) return std::filesystem::path(*value);
  // Never nothing here: without the variable the answer is /opt.
  return std::filesystem::path("/opt");
}

std::optional<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  // /proc/self/exe is the kernel's link to the running executable; any read error, such as a
  // missing /proc, gives nothing.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace corvane::os
