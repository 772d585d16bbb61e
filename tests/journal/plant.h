#pragma once
// What a local attacker can put where a journal is read, on systems where it can be made.
#include <filesystem>
#include <string>

namespace corvane::testing {

// A FIFO at `path`; false where there is none.
bool MakeFifo(const std::filesystem::path& path);
// Gives `folder` to another account; false where that cannot be done (no second account, no rights).
bool GiveToAnotherAccount(const std::filesystem::path& folder);
void TakeBack(const std::filesystem::path& folder);
// A command-line prefix that runs a program as another account; empty where there is none.
std::string AsAnotherAccount();

}  // namespace corvane::testing
