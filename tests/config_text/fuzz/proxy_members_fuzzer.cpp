// The statistics and API members on arbitrary text: once inserted, the API member is found. A
// brace in a comment is no place for them. A text with no policy of its own gets the members
// exactly where, and with the comma that, a reading of its comment-blanked copy gives.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/proxy/proxy_config_text.h"
#include "core/text/comments.h"
#include "core/text/insert.h"
#include "core/text/scanner.h"

namespace {

// The member AddStatsMembers inserts before `rest`, as it writes it into "{" + rest.
std::string InsertedBefore(const std::string& rest) {
  std::string text = "{" + rest;
  corvane::AddStatsMembers(text);
  return text.substr(1, text.size() - 1 - rest.size());
}

std::string ByBlankedReading(const std::string& text) {
  static const std::string policy = InsertedBefore("\"stats\":0}");
  static const std::string stats = InsertedBefore("\"policy\":0}");
  const corvane::text::CommentFree reading(text);
  const std::string_view read = reading.text();
  const std::size_t brace = read.find('{');
  if (brace == std::string::npos) return text;
  std::string top = policy;
  if (corvane::text::FindText(read, "\"stats\"") == std::string::npos) top += stats;
  corvane::text::TextEdits edits;
  edits.InsertMember(read, brace + 1, top);
  return edits.Apply(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const corvane::text::CommentFree blanked(text);
  const bool hadBrace = blanked.text().find('{') != std::string::npos;
  const bool hadPolicy = corvane::text::FindText(blanked.text(), "\"policy\"") != std::string::npos;
  const std::string expected = hadPolicy ? std::string() : ByBlankedReading(text);
  if (corvane::AddStatsMembers(text) && !hadBrace) std::abort();
  if (!hadPolicy && text != expected) std::abort();
  if (corvane::HasApiMember(text)) return 0;
  if (corvane::InsertApiMember(text, 10085) != hadBrace) std::abort();
  if (hadBrace && !corvane::HasApiMember(text)) std::abort();
  return 0;
}
