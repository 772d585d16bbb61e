#pragma once
// corvanectl's input cases that only one platform has (a FIFO, a device, a pipe by name).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvane::testing {

struct CtlCase {
  std::string name;
  std::string args;
  int exitCode;
  std::string says;  // part of the output
};

// Entries in `folder` (or system names) that are not regular files, with their cases;
// `keep` holds what must stay open while they run.
std::vector<CtlCase> NotAFileCases(const std::filesystem::path& folder, std::shared_ptr<void>& keep);

}  // namespace corvane::testing
