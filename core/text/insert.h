#pragma once
// Inserting members and elements into JSON text without parsing it.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::text {

// Inserts `block` at `at`. A block written to end with a comma keeps it only when something
// follows in its object or array: before a closing "}" or "]" (or the end of the text) the
// comma is left out, so that an empty container stays valid JSON.
void InsertMember(std::string& text, std::size_t at, std::string_view block);

// `block` without its last comma when nothing but white space follows that comma.
std::string WithoutTrailingComma(std::string_view block);

}  // namespace corvane::text
