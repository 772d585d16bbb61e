/*
 * Finds whether a configuration's top-level "policy" → "system" object already enables the two
 * outbound traffic statistics, and adds the missing keys as text edits. OnMember is fed each
 * member by a scanner together with the stack of open frames. It records the offsets of the policy
 * and system objects so that deeper members can be matched to them. AddMissingKeys reads that
 * state, so it belongs after the scan.
 */
#include "core/stats/stats_policy.h"

#include <string>

namespace corvane {

void PolicyReader::OnMember(std::vector<text::Frame>& stack, const text::Member& member) {
  const std::string_view key = member.key.of(text_);
  // The member's value counts as an object when its offset points at a '{'.
  const bool objectValue = member.value < text_.size() && text_[member.value] == '{';
  // Depth 1 is the top-level object, and only its first object-valued "policy" is taken.
  if (stack.size() == 1 && stack[0].kind == '{') {
    if (key == "policy" && objectValue && policy_ == npos) policy_ = member.value;
  } else if (stack.size() == 2 && policy_ != npos && stack[1].open == policy_) {
    if (key == "system" && objectValue && system_ == npos) system_ = member.value;
  } else if (stack.size() == 3 && system_ != npos && stack[2].open == system_) {
    if (key == "statsOutboundUplink") uplink_ = true;
    if (key == "statsOutboundDownlink") downlink_ = true;
  }
}

bool PolicyReader::AddMissingKeys(text::TextEdits& edits) const {
  // Without a policy object no edit is made and the result is false.
  if (policy_ == npos) return false;
  std::string keys;
  if (!uplink_) keys += " \"statsOutboundUplink\": true,";
  if (!downlink_) keys += " \"statsOutboundDownlink\": true,";
  if (keys.empty()) return false;
  // An existing system object gets the keys right after its '{'. Otherwise the last comma is
  // dropped and a new object is inserted after policy's '{', e.g. ' "system": {
  // "statsOutboundUplink": true, "statsOutboundDownlink": true },'.
  if (system_ != npos) {
    edits.InsertMember(text_, system_ + 1, keys);
  } else {
    keys.pop_back();
    edits.InsertMember(text_, policy_ + 1, " \"system\": {" + keys + " },");
  }
  return true;
}

}  // namespace corvane
