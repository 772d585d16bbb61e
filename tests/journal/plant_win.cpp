#include "tests/journal/plant.h"

namespace corvane::testing {

// Named pipes live in their own namespace, never in a folder; the test machine has one account.
bool MakeFifo(const std::filesystem::path&) { return false; }
bool GiveToAnotherAccount(const std::filesystem::path&) { return false; }
void TakeBack(const std::filesystem::path&) {}
std::string AsAnotherAccount() { return {}; }

}  // namespace corvane::testing
