#pragma once
// Searches over configuration text in linear time, without recursion.
//
// Every lookup of the configuration has the shape `KEY\s*:\s*VALUE`, alone or as two such
// fields joined by a shortest gap (`[\s\S]*?` or `[\s\S]{0,N}?`). These functions give the
// same match, capture and position as an ECMAScript engine would for those shapes (leftmost
// match first), but a text of any size costs one pass, so a hostile 16 MiB configuration
// cannot exhaust the stack the way a backtracking engine does.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::text {

// ECMAScript \s over bytes in the classic locale.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
  std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
};

// What follows the key.
enum class Value {
  kNone,         // KEY
  kColon,        // KEY\s*:\s*
  kQuoted,       // KEY\s*:\s*"([^"]+)"
  kDigits,       // KEY\s*:\s*(\d+)
  kOneOf,        // KEY\s*:\s*"(?:a|b|c)"     (no capture)
  kOpenBrace,    // KEY\s*:\s*\{
  kBracketList,  // KEY\s*:\s*\[([^\]]*)\]
};

struct Field {
  std::string_view key;  // literal text, quotes included where the pattern has them
  Value value = Value::kNone;
  std::array<std::string_view, 6> oneOf = {};  // alternatives of kOneOf, tried in order; unused ones empty
  bool icase = false;                           // the key compares without regard to ASCII case
};

struct Found {
  Span match;
  Span capture;  // empty span at match.begin when the pattern has no capture
};

// First match of `field` that starts at or after `from`.
std::optional<Found> FindField(std::string_view text, const Field& field, std::size_t from = 0);

// Each successive match of `field` from `from` on, every search resuming where the last match
// ended (the walk of a replace-all); stops early when `visit` answers false.
template <typename Visit>
void ForEachField(std::string_view text, const Field& field, Visit&& visit, std::size_t from = 0);

// Which field of a pair holds the capture.
enum class CaptureIn { kFirst, kSecond };

// First match of FIRST[\s\S]*?SECOND (maxGap empty) or FIRST[\s\S]{0,maxGap}?SECOND.
std::optional<Found> FindPair(std::string_view text, const Field& first, const Field& second,
                              std::optional<std::size_t> maxGap, CaptureIn capture);

// First match of FIELD([\s\S]*?)CLOSE: the capture runs to the first `close` after the field.
std::optional<Found> FindFieldUpTo(std::string_view text, const Field& field, char close);

// The contents of the double-quoted strings of `text`, pairing quotes from the left;
// empty strings are skipped.
std::vector<Span> QuotedStrings(std::string_view text);

// The same strings, each handed to `visit` as it is found.
template <typename Visit>
void ForEachQuotedString(std::string_view text, Visit&& visit);

// Position of the first occurrence of `word` at or after `from`, or npos. Skips ahead by up to
// the word's length (Horspool), which matters on texts dense with quotes.
std::size_t FindText(std::string_view text, std::string_view word, std::size_t from = 0, bool icase = false);

// Which of `words` occur in `text`: bit i for words[i].
unsigned FindQuotedWords(std::string_view text, std::initializer_list<std::string_view> words);

// Position of the first `c` at or after `from`, or npos.
std::size_t FindChar(std::string_view text, char c, std::size_t from);

// Position after the white space that starts at `from`.
std::size_t SkipSpace(std::string_view text, std::size_t from);

namespace detail {
// A resumable search for one field over one text.
class FieldWalk {
 public:
  FieldWalk(std::string_view text, const Field& field);
  ~FieldWalk();
  FieldWalk(const FieldWalk&) = delete;
  FieldWalk& operator=(const FieldWalk&) = delete;
  std::optional<Found> Next(std::size_t from);

 private:
  struct Impl;
  Impl* impl_;
};
}  // namespace detail

// FindPair with the search for the second field kept by the caller: pairs that share their
// second field read its occurrences once between them.
std::optional<Found> FindPair(std::string_view text, const Field& first, detail::FieldWalk& seconds,
                              std::optional<std::size_t> maxGap, CaptureIn capture);

template <typename Visit>
void ForEachField(std::string_view text, const Field& field, Visit&& visit, std::size_t from) {
  detail::FieldWalk walk(text, field);
  for (auto found = walk.Next(from); found; found = walk.Next(found->match.end)) {
    if (!visit(*found)) return;
  }
}

template <typename Visit>
void ForEachQuotedString(std::string_view text, Visit&& visit) {
  std::size_t open = FindChar(text, '"', 0);
  while (open != std::string_view::npos) {
    const std::size_t close = FindChar(text, '"', open + 1);
    if (close == std::string_view::npos) break;
    if (close > open + 1) visit(Span{open + 1, close});
    open = FindChar(text, '"', close + 1);
  }
}

}  // namespace corvane::text
