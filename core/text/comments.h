#pragma once
// Comments as the proxy core's configuration reader sees them: outside strings, "//" and "#"
// run to the end of the line and "/* ... */" to its "*/"; none of it is content. A backslash
// outside strings takes the next character with it, as in IsBalancedJson. Searches run over
// the text with its comments turned into spaces, so every position found is also a position
// of the text as written and edits apply to it directly.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/text/scanner.h"

namespace corvane::text {

// The comments of a text, found only as far as the questions reach and without a copy of it.
// Questions at rising positions cost one walk for the whole text; one behind an earlier question
// starts the walk again.
class CommentWalk {
 public:
  explicit CommentWalk(std::string_view text);

  // The first comment that ends after `at`, if it begins before `limit`; otherwise an empty span
  // at the text's size. The walk goes no further than it must to answer.
  Span After(std::size_t at, std::size_t limit = std::string_view::npos);

  // The first `word` at or after `from` that lies wholly outside comments, as a search of the
  // text with its comments blanked finds it; npos when there is none. `word` holds no space.
  std::size_t Find(std::string_view word, std::size_t from = 0);
  std::size_t Find(char c, std::size_t from = 0);

  // Position after the white space and comments from `from` on, as SkipSpace over the text with
  // its comments blanked gives it. `from` lies outside comments.
  std::size_t SkipSpace(std::size_t from);

 private:
  template <typename Search>
  std::size_t FindOutside(std::size_t size, std::size_t from, Search&& search);

  std::string_view text_;
  std::size_t at_ = 0;  // the walk has read up to here, outside strings and comments
  std::size_t asked_ = 0;  // the last question
  Span comment_;        // the last comment found
  bool found_ = false;
  bool marked_ = false;  // the text holds a byte a comment can start with
};

// The text with each byte of a comment replaced by a space (line feeds kept); an unterminated
// "/*" blanks everything after it. Holds no copy when the text has no comment.
class CommentFree {
 public:
  explicit CommentFree(std::string_view text);
  CommentFree(const CommentFree&) = delete;
  CommentFree& operator=(const CommentFree&) = delete;

  std::string_view text() const { return view_; }
  bool HadComments() const { return copied_; }

 private:
  void Blank(std::string_view original, std::size_t begin, std::size_t end);

  std::string blanked_;
  std::string_view view_;
  bool copied_ = false;
};

// Position after the white space and comments that start at `from`, which must lie outside
// strings and comments.
std::size_t SkipSpaceAndComments(std::string_view text, std::size_t from);

}  // namespace corvane::text
