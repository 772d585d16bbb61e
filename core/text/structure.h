#pragma once
// The structure of configuration text, read without parsing it into a tree: strings and their
// escapes are skipped the way IsBalancedJson reads the text (a backslash escapes the next
// character, inside or outside strings), containers are matched, and members are told from
// values. One pass, no recursion; any text is accepted, and a container the text never closes
// runs to its end.
#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "core/text/scanner.h"

namespace corvane::text {

// Position of the "}" that closes the object opening at `open` (or the "]" of an array),
// counting only that kind of container and skipping strings; npos when the text ends first.
std::size_t MatchingClose(std::string_view text, std::size_t open);

// An open container.
struct Frame {
  std::size_t open = 0;  // position of its "{" or "["
  char kind = '{';
  Span key;              // the key of the member whose value it is; empty for an array element
  bool keyed = false;    // it is the value of a member
  std::size_t mark = 0;  // free for the visitor (set to 0 on open)
};

// A member: a string followed by white space and a colon, directly inside the innermost frame.
struct Member {
  Span key;               // without its quotes
  std::size_t quote = 0;  // position of the key's opening quote
  std::size_t value = 0;  // first character after the colon and the white space after it
};

// Containers nested deeper than this are counted but not reported, nor their members: the
// core's own reader refuses such nesting, so no configuration it runs has them.
inline constexpr std::size_t kMaxReportedDepth = 10000;

constexpr bool IsStructural(char c) {
  return c == '"' || c == '\\' || c == '{' || c == '}' || c == '[' || c == ']';
}
constexpr bool IsQuoteOrEscape(char c) { return c == '"' || c == '\\'; }

// IsStructural as a table: the walk asks it of nearly every byte of the text.
inline constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = IsStructural(static_cast<char>(c));
  return table;
}();

// Walks the text once. An empty container written "{}" or "[]" is passed over without Open and
// Close: it has no members to report, and texts of millions of them stay cheap. The visitor provides
//   void Open(std::vector<Frame>& stack);                 // stack.back() was just opened
//   void Close(std::vector<Frame>& stack, std::size_t at); // stack.back() closes at `at` (npos: text ended)
//   void OnMember(std::vector<Frame>& stack, const Member&);
// Members outside every container come with an empty stack.
template <typename Visitor>
void WalkMembers(std::string_view text, Visitor& visitor) {
  constexpr std::size_t npos = std::string_view::npos;
  std::vector<Frame> stack;
  std::size_t hidden = 0;  // containers open beyond kMaxReportedDepth
  std::size_t pendingValue = npos;
  Span pendingKey;
  const std::size_t n = text.size();
  const char* t = text.data();
  std::size_t i = 0;
  while (i < n) {
    // Most bytes are neither structure nor quotes: pass them in a tight loop.
    while (i < n && !kStructural[static_cast<unsigned char>(t[i])]) ++i;
    if (i >= n) break;
    const char c = t[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (j < n && !IsQuoteOrEscape(t[j])) ++j;
      while (j < n && t[j] != '"') {  // an escape inside the string
        j += 2;
        while (j < n && !IsQuoteOrEscape(t[j])) ++j;
      }
      if (j >= n) break;  // the string never ends: nothing after it is structure
      const std::size_t after = SkipSpace(text, j + 1);
      if (after < n && t[after] == ':') {
        if (hidden == 0) {
          Member member;
          member.key = {i + 1, j};
          member.quote = i;
          member.value = SkipSpace(text, after + 1);
          pendingKey = member.key;
          pendingValue = member.value;
          visitor.OnMember(stack, member);
        }
        i = after + 1;
      } else {
        i = j + 1;
      }
    } else if (c == '{' || c == '[') {
      if (i + 1 < n && t[i + 1] == (c == '{' ? '}' : ']')) {
        i += 2;  // an empty container has no members: no frame for it
        continue;
      }
      if (hidden > 0 || stack.size() >= kMaxReportedDepth) {
        ++hidden;
      } else {
        Frame frame;
        frame.open = i;
        frame.kind = c;
        frame.keyed = i == pendingValue;
        if (frame.keyed) frame.key = pendingKey;
        stack.push_back(frame);
        visitor.Open(stack);
      }
      ++i;
    } else {  // '}' or ']'
      if (hidden > 0) {
        --hidden;
      } else if (!stack.empty()) {
        visitor.Close(stack, i);
        stack.pop_back();
      }
      ++i;
    }
  }
  while (!stack.empty()) {
    visitor.Close(stack, npos);
    stack.pop_back();
  }
}

// The innermost frame is an object that is an element of the array `arrayKey` of the outermost
// object ("inbounds": [ {...} ]).
bool InTopLevelArrayElement(std::string_view text, const std::vector<Frame>& stack, std::string_view arrayKey);

// The digits written right at `at` (a "port": value), empty when there are none.
Span DigitsAt(std::string_view text, std::size_t at);

// The value at `at` is the string `word` exactly (quotes in the text, not in `word`).
bool StringValueIs(std::string_view text, std::size_t at, std::string_view word);

}  // namespace corvane::text
