/*
 * Inserts JSON members or elements as plain text, either one at a time into a string or gathered
 * in TextEdits and applied in one copy. Both paths drop a block's trailing comma when only a
 * closing brace, a closing bracket or the text's end follows the insertion point.
 */
#include "core/text/insert.h"

#include <algorithm>

#include "core/text/comments.h"
#include "core/text/scanner.h"

namespace corvane::text {

// Only the comma itself goes, so "1,\n" becomes "1\n" and the white space after it stays.
std::string WithoutTrailingComma(std::string_view block) {
  std::size_t last = block.size();
  while (last > 0 && IsSpace(block[last - 1])) --last;
  std::string result(block);
  if (last > 0 && block[last - 1] == ',') result.erase(last - 1, 1);
  return result;
}

namespace {
// A comment before the closing "}" still leaves the insert last in its container.
bool ClosesAt(std::string_view text, std::size_t at) {
  const std::size_t next = SkipSpaceAndComments(text, at);
  return next >= text.size() || text[next] == '}' || text[next] == ']';
}
}  // namespace

void InsertAt(std::string& text, std::size_t at, std::string_view block) {
  // With enough spare capacity, the block is inserted in place without a new buffer.
  if (text.capacity() - text.size() >= block.size()) {
    text.insert(at, block);
    return;
  }
  std::string out;
  out.reserve(text.size() + block.size());
  out.append(text, 0, at);
  out.append(block);
  out.append(text, at, std::string::npos);
  text.swap(out);
}

void InsertMember(std::string& text, std::size_t at, std::string_view block) {
  if (ClosesAt(text, at)) {
    InsertAt(text, at, WithoutTrailingComma(block));
  } else {
    InsertAt(text, at, block);
  }
}

void TextEdits::Add(Edit edit) {
  // This stays true only while each new begin is at or after the previous one, so Sort is skipped
  // for edits given in order.
  sorted_ = sorted_ && (edits_.empty() || edits_.back().begin <= edit.begin);
  edits_.push_back(std::move(edit));
}

void TextEdits::Insert(std::size_t at, std::string block) { Add({at, std::move(block)}); }

void TextEdits::InsertMember(std::string_view original, std::size_t at, std::string_view block) {
  Insert(at, ClosesAt(original, at) ? WithoutTrailingComma(block) : std::string(block));
}

void TextEdits::Sort() {
  if (sorted_) return;
  // The sort is stable, so two edits at one position keep the order they were added in.
  std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  sorted_ = true;
}

std::size_t TextEdits::Size() const {
  std::size_t size = 0;
  for (const Edit& edit : edits_) size += edit.with.size();
  return size;
}

std::string TextEdits::Apply(std::string_view original, std::size_t spare) {
  Sort();
  std::string out;
  out.reserve(original.size() + Size() + spare);
  std::size_t copied = 0;
  for (const Edit& edit : edits_) {
    out.append(original.substr(copied, edit.begin - copied));
    out += edit.with;
    // Insertions replace nothing, so the next copy resumes at this edit's own position.
    copied = edit.begin;
  }
  out.append(original.substr(copied));
  return out;
}

}  // namespace corvane::text
