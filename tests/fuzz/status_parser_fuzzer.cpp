// The status parser on arbitrary responses; whatever it accepts survives compose and re-parse.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipc/protocol.h"

// A response is either refused or accepted, and each outcome has its own check that calls
// std::abort when broken.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::ipc;
  const std::string response(reinterpret_cast<const char*>(data), size);
  StatusPayload parsed;
  std::string error;
  // A refused response must be copied whole into the error text. Any other error text aborts.
  if (!ParseStatusResponse(response, &parsed, &error)) {
    if (error != response) std::abort();
    return 0;
  }
  StatusPayload again;
  // Composing a line from the parsed fields and parsing it again must succeed and give back all
  // five fields, socks included.
  if (!ParseStatusResponse(ComposeStatusLine(parsed), &again, nullptr)) std::abort();
  if (again.running != parsed.running || again.tunnel != parsed.tunnel || again.up != parsed.up ||
      again.down != parsed.down || again.socks != parsed.socks)
    std::abort();
  return 0;
}
