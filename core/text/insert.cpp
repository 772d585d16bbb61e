#include "core/text/insert.h"

#include "core/text/scanner.h"

namespace corvane::text {

std::string WithoutTrailingComma(std::string_view block) {
  std::size_t last = block.size();
  while (last > 0 && IsSpace(block[last - 1])) --last;
  std::string result(block);
  if (last > 0 && block[last - 1] == ',') result.erase(last - 1, 1);
  return result;
}

void InsertMember(std::string& text, std::size_t at, std::string_view block) {
  const std::size_t next = SkipSpace(text, at);
  const bool closesHere = next >= text.size() || text[next] == '}' || text[next] == ']';
  text.insert(at, closesHere ? WithoutTrailingComma(block) : std::string(block));
}

}  // namespace corvane::text
