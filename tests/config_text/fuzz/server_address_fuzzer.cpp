// FindServerAddress on arbitrary text: a found host is a piece of the text as the core reads it
// (comments blank) and never loopback.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text/comments.h"
#include "core/tunnel/endpoint_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string config(reinterpret_cast<const char*>(data), size);
  const std::string host = corvane::FindServerAddress(config, [](const std::string&) {});
  if (host.empty()) return 0;
  if (std::string(corvane::text::CommentFree(config).text()).find(host) == std::string::npos) std::abort();
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") std::abort();
  return 0;
}
