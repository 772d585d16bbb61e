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

CommentWalk::CommentWalk(std::string_view text) : text_(text) {
  // Every comment starts with one of these bytes: a text without them needs no walk.
  const std::size_t n = text.size();
  marked_ = n > 0 && (std::memchr(text.data(), '/', n) != nullptr || std::memchr(text.data(), '#', n) != nullptr);
}

Span CommentWalk::After(std::size_t at, std::size_t limit) {
  const std::size_t n = text_.size();
  const Span none{n, n};
  if (!marked_) return none;
  if (at < asked_) {
    // A question behind an earlier one: the comments between were passed unseen.
    at_ = 0;
    found_ = false;
  }
  asked_ = at;
  if (found_ && comment_.end > at) return comment_.begin < limit ? comment_ : none;
  const char* t = text_.data();
  const std::size_t stop = limit < n ? limit : n;
  std::size_t i = at_;
  while (i < stop) {
    while (i < stop && !kMarks[static_cast<unsigned char>(t[i])]) ++i;
    if (i >= stop) break;
    const char c = t[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '"') {
      i = AfterString(text_, i);
    } else if (const std::size_t end = CommentEnd(text_, i); end != npos) {
      comment_ = {i, end};
      found_ = true;
      i = end;
      if (end > at) {
        at_ = i;
        return comment_;
      }
    } else {
      ++i;
    }
  }
  at_ = i < n ? i : n;
  return none;
}

template <typename Search>
std::size_t CommentWalk::FindOutside(std::size_t size, std::size_t from, Search&& search) {
  for (std::size_t p = search(from); p != npos; p = search(p + 1)) {
    const Span comment = After(p, p + size);
    if (comment.begin >= p + size) return p;
    // Any later start before the comment's end still overlaps it.
    p = comment.end - 1;
  }
  return npos;
}

std::size_t CommentWalk::Find(std::string_view word, std::size_t from) {
  return FindOutside(word.size(), from, [&](std::size_t at) { return FindText(text_, word, at); });
}

std::size_t CommentWalk::Find(char c, std::size_t from) {
  return FindOutside(1, from, [&](std::size_t at) { return FindChar(text_, c, at); });
}

std::size_t CommentWalk::SkipSpace(std::size_t from) {
  for (;;) {
    from = text::SkipSpace(text_, from);
    if (from >= text_.size()) return from;
    const Span comment = After(from, from + 1);
    if (comment.begin > from) return from;
    from = comment.end;
  }
}

CommentFree::CommentFree(std::string_view text) : view_(text) {
  const std::size_t n = text.size();
  const char* t = text.data();
  // Every comment starts with one of these bytes: a text without them needs no walk.
  if (n == 0 || (std::memchr(t, '/', n) == nullptr && std::memchr(t, '#', n) == nullptr)) return;
  CommentWalk walk(text);
  for (Span comment = walk.After(0); comment.begin < n; comment = walk.After(comment.end)) {
    Blank(text, comment.begin, comment.end);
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
