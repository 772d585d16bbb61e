// The statistics and API members on arbitrary text: once inserted, the API member is found. A
// brace in a comment is no place for them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/proxy/proxy_config_text.h"
#include "core/text/comments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const bool hadBrace = corvane::text::CommentFree(text).text().find('{') != std::string::npos;
  if (corvane::AddStatsMembers(text) && !hadBrace) std::abort();
  if (corvane::HasApiMember(text)) return 0;
  if (corvane::InsertApiMember(text, 10085) != hadBrace) std::abort();
  if (hadBrace && !corvane::HasApiMember(text)) std::abort();
  return 0;
}
