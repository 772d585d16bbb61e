#pragma once
// Comments as the proxy core's configuration reader sees them: outside strings, "//" and "#"
// run to the end of the line and "/* ... */" to its "*/"; none of it is content. A backslash
// outside strings takes the next character with it, as in IsBalancedJson. Searches run over
// the text with its comments turned into spaces, so every position found is also a position
// of the text as written and edits apply to it directly.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::text {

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
