/*
 * Implements the shared test helpers: a uniquely named temporary folder that removes itself,
 * whole-file binary reading and writing, splitting text into lines, and finding the test binaries.
 * A file that cannot be opened reads as an empty string.
 */
#include "tests/support/test_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

namespace corvane::testing {

TempFolder::TempFolder(const std::string& tag) {
  // The steady-clock stamp separates runs and the shared atomic counter separates folders made in
  // the same run, even from several threads, e.g. corvane-tag-123456789-0 and then
  // corvane-tag-123456789-1.
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  path_ = std::filesystem::temp_directory_path() /
          ("corvane-" + tag + "-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A trailing newline ends the last line without adding an empty one: "a\nb\n" gives {"a","b"},
  // "a\n\nb" gives {"a","","b"}, and empty text gives no lines.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Only one CR directly before the LF is dropped, so CR LF ends match LF ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  // trunc replaces any earlier content; binary keeps newlines untranslated on Windows.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::filesystem::path TestBinDir() {
  // A CORVANE_TEST_BIN that is set but empty counts as unset.
  if (auto dir = os::GetEnv("CORVANE_TEST_BIN"); dir && !dir->empty()) return std::filesystem::path(*dir);
  auto exe = os::ExecutablePath();
  // Falls back to the working directory when the executable path is unknown.
  return exe ? exe->parent_path() : std::filesystem::current_path();
}

}  // namespace corvane::testing
