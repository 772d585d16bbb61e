#include "core/text/comments.h"

#include <array>
#include <cstring>

#include "core/text/scanner.h"

namespace corvane::text {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Bytes that can change the reader's state outside strings.
constexpr std::array<bool, 256> kMarks = [] {
  std::array<bool, 256> marks{};
  marks[static_cast<unsigned char>('"')] = true;
  marks[static_cast<unsigned char>('\\')] = true;
  marks[static_cast<unsigned char>('/')] = true;
  marks[static_cast<unsigned char>('#')] = true;
  return marks;
}();

// Position after the string whose opening quote is at `open`, or the text's size when it never
// closes. A quote ends it unless an odd run of backslashes comes right before it.
std::size_t AfterString(std::string_view text, std::size_t open) {
  std::size_t from = open + 1;
  for (;;) {
    const std::size_t quote = FindChar(text, '"', from);
    if (quote == npos) return text.size();
    std::size_t slashes = 0;
    while (quote - slashes > open + 1 && text[quote - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

// The end of the comment starting at `at`, or npos when none starts there.
std::size_t CommentEnd(std::string_view text, std::size_t at) {
  const std::size_t n = text.size();
  const char c = text[at];
  const char next = at + 1 < n ? text[at + 1] : '\0';
  if (c == '#' || (c == '/' && next == '/')) {
    const std::size_t line = FindChar(text, '\n', at);
    return line == npos ? n : line;
  }
  if (c == '/' && next == '*') {
    const std::size_t close = text.find("*/", at + 2);
    return close == npos ? n : close + 2;
  }
  return npos;
}

}  // namespace

CommentFree::CommentFree(std::string_view text) : view_(text) {
  const std::size_t n = text.size();
  const char* t = text.data();
  // Every comment starts with one of these bytes: a text without them needs no walk.
  if (n == 0 || (std::memchr(t, '/', n) == nullptr && std::memchr(t, '#', n) == nullptr)) return;
  std::size_t i = 0;
  while (i < n) {
    while (i < n && !kMarks[static_cast<unsigned char>(t[i])]) ++i;
    if (i >= n) break;
    const char c = t[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '"') {
      i = AfterString(text, i);
    } else if (const std::size_t end = CommentEnd(text, i); end != npos) {
      Blank(text, i, end);
      i = end;
    } else {
      ++i;
    }
  }
}

void CommentFree::Blank(std::string_view original, std::size_t begin, std::size_t end) {
  if (!copied_) {
    blanked_.assign(original.data(), original.size());
    view_ = blanked_;
    copied_ = true;
  }
  // Line comments hold no line feed; a block comment keeps its line feeds.
  while (begin < end) {
    const std::size_t line = FindChar(std::string_view(blanked_).substr(0, end), '\n', begin);
    const std::size_t stop = line == npos ? end : line;
    std::memset(&blanked_[begin], ' ', stop - begin);
    begin = stop + 1;
  }
}

std::size_t SkipSpaceAndComments(std::string_view text, std::size_t from) {
  for (;;) {
    from = SkipSpace(text, from);
    if (from >= text.size()) return from;
    const std::size_t end = CommentEnd(text, from);
    if (end == npos) return from;
    from = end;
  }
}

}  // namespace corvane::text
