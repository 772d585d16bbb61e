/*
 * Helpers that read configuration text by position without building a tree: closing a container,
 * testing the walk's stack for an element of a top-level keyed array, reading digits, and matching
 * a quoted string value.
 */
#include "core/text/structure.h"

namespace corvane::text {

std::size_t MatchingClose(std::string_view text, std::size_t open) {
  if (open >= text.size() || (text[open] != '{' && text[open] != '[')) return std::string_view::npos;
  const char opener = text[open];
  const char closer = opener == '{' ? '}' : ']';
  bool escaped = false;
  bool inString = false;
  std::size_t depth = 0;
  // The scan starts on the opener itself, so depth becomes 1 there. Only brackets of that kind
  // count: in `{[}]` the `}` at 2 closes.
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash escapes the next character even outside strings.
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      inString = !inString;
    } else if (!inString && c == opener) {
      ++depth;
    } else if (!inString && c == closer && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool InTopLevelArrayElement(std::string_view text, const std::vector<Frame>& stack, std::string_view arrayKey) {
  return stack.size() == 3 && stack[0].kind == '{' && stack[1].kind == '[' && stack[1].keyed &&
         stack[1].key.of(text) == arrayKey && stack[2].kind == '{';
}

Span DigitsAt(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && IsDigit(text[end])) ++end;
  return {at, end};
}

bool StringValueIs(std::string_view text, std::size_t at, std::string_view word) {
  // The first test keeps the closing quote in range: with `at` 0, "socks" needs at least 7
  // characters.
  return at + word.size() + 1 < text.size() && text[at] == '"' && text.compare(at + 1, word.size(), word) == 0 &&
         text[at + 1 + word.size()] == '"';
}

}  // namespace corvane::text
