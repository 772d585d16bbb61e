#pragma once
// Small helpers shared by the test areas.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/os/folders.h"

namespace corvane::testing {

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), old_(os::GetEnv(name_)) {
    os::SetEnv(name_, value);
  }
  ~ScopedEnv() { os::SetEnv(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh, empty folder below the temporary folder, removed with the object.
class TempFolder {
 public:
  explicit TempFolder(const std::string& tag);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string ReadFileBytes(const std::filesystem::path& path);
// The lines of a text, without their LF or CR LF ends.
std::vector<std::string> SplitLines(const std::string& text);
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);

// This process's id.
unsigned long CurrentProcessId();

// True when the Windows build runs under Wine (some Windows rules are not enforced there).
bool RunningUnderWine();

// The folder holding the test programs and stand-ins (CORVANE_TEST_BIN, else the executable's).
std::filesystem::path TestBinDir();

}  // namespace corvane::testing
