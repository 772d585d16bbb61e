#pragma once
// Inserting members and elements into JSON text without parsing it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {

// Inserts `block` at `at` (a position outside strings and comments). A block written to end
// with a comma keeps it only when something follows in its object or array: before a closing
// "}" or "]" (or the end of the text), comments between not counting, the comma is left out,
// so that an empty container stays valid JSON.
void InsertMember(std::string& text, std::size_t at, std::string_view block);

// `block` without its last comma when nothing but white space follows that comma.
std::string WithoutTrailingComma(std::string_view block);

// Inserts `block` at `at`. A text without room for it is copied once into a buffer of the exact
// size instead of growing to twice its size: on texts of many megabytes that is the difference
// between one copy and fresh pages for a buffer twice as large.
void InsertAt(std::string& text, std::size_t at, std::string_view block);

// Insertions into one text, given in that text's positions, applied together in one copy.
class TextEdits {
 public:
  struct Edit {
    std::size_t begin;
    std::string with;
  };

  // Inserts `block` at `at`; several insertions at one position keep the order they were given.
  void Insert(std::size_t at, std::string block);
  // The same with InsertMember's comma rule, judged on `original` at `at`.
  void InsertMember(std::string_view original, std::size_t at, std::string_view block);

  bool empty() const { return edits_.empty(); }

  // The insertions in position order.
  std::size_t Count() const { return edits_.size(); }
  const Edit& At(std::size_t i) {
    Sort();
    return edits_[i];
  }
  // Characters the insertions add.
  std::size_t Size() const;

  // The edited text, with `spare` more bytes of capacity for insertions still to come.
  std::string Apply(std::string_view original, std::size_t spare = 0);

 private:
  void Add(Edit edit);
  void Sort();
  std::vector<Edit> edits_;
  bool sorted_ = true;
};

}  // namespace corvane::text
