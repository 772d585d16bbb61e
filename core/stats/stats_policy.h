#pragma once
// Xray counts an outbound's traffic only when the configuration's policy says so. A user's own
// "policy" member often sets levels or buffers but not these keys: without them the traffic
// counters stay at 0, so the keys are added to that member where they are missing.
#include <cstddef>
#include <string_view>
#include <vector>

#include "core/text/insert.h"
#include "core/text/structure.h"

namespace corvane {

// Reads the top-level "policy" object and its "system" object during a walk of the text.
class PolicyReader {
 public:
  explicit PolicyReader(std::string_view text) : text_(text) {}
  void Open(std::vector<text::Frame>&) {}
  void Close(std::vector<text::Frame>&, std::size_t) {}
  void OnMember(std::vector<text::Frame>& stack, const text::Member& member);

  // Adds the missing keys to `edits` (a key already written stays, whatever its value).
  // False when there is no policy object or nothing is missing.
  bool AddMissingKeys(text::TextEdits& edits) const;

 private:
  static constexpr std::size_t npos = std::string_view::npos;
  std::string_view text_;
  std::size_t policy_ = npos;  // the "{" of the policy object
  std::size_t system_ = npos;  // the "{" of its system object
  bool uplink_ = false;
  bool downlink_ = false;
};

}  // namespace corvane
