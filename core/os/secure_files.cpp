/*
 * Judges folder facts, read by each platform's own code, against a list of trusted account names.
 * A link or non-folder is always rejected, and an untrusted owner always fails. The general test
 * asks for a takeover when the owner is untrusted, the list inherits entries or an untrusted
 * account may write. The program-folder test gives a plain yes or no, with the write test in the
 * program's own folder and the narrower replace test in its parents.
 */
#include <algorithm>

#include "core/os/secure_files.h"

namespace corvane::os {

FolderVerdict JudgeFolder(const FolderFacts& facts, const std::vector<std::string>& trusted) {
  if (facts.isLink || !facts.isDirectory) return FolderVerdict::kRefuse;
  const auto isTrusted = [&](const std::string& who) {
    return std::find(trusted.begin(), trusted.end(), who) != trusted.end();
  };
  if (!isTrusted(facts.owner) || !facts.listProtected) return FolderVerdict::kTakeOver;
  for (const AccessEntry& entry : facts.allows)
    if (entry.grantsWrite && !isTrusted(entry.who)) return FolderVerdict::kTakeOver;
  return FolderVerdict::kSound;
}

bool JudgeProgramFolder(const FolderFacts& facts, const std::vector<std::string>& trusted, bool programFolder) {
  if (facts.isLink || !facts.isDirectory) return false;
  const auto isTrusted = [&](const std::string& who) {
    return std::find(trusted.begin(), trusted.end(), who) != trusted.end();
  };
  if (!isTrusted(facts.owner)) return false;
  for (const AccessEntry& entry : facts.allows)
    if ((programFolder ? entry.grantsWrite : entry.grantsReplace) && !isTrusted(entry.who)) return false;
  return true;
}

}  // namespace corvane::os
