// Feeds arbitrary bytes to the request reader the way the server reads a connection.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipc/framing.h"
#include "ipc/protocol.h"
#include "tests/support/memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string input(reinterpret_cast<const char*>(data), size);
  testing::MemoryStream stream(input, size % 13 + 1);
  std::uint32_t code = 0;
  std::string payload = "sentinel";
  if (!ipc::ReadU32(stream, code)) return 0;
  if (ipc::ReadFrame(stream, payload)) {
    // What was read must be exactly what a writer would have framed.
    const std::string reframed = ipc::EncodeFrame(payload);
    if (input.compare(4, reframed.size(), reframed) != 0) std::abort();
    const auto request = ipc::SplitStartPayload(payload);
    if (ipc::BuildStartPayload(request.config, request.proxyOnly).size() < request.config.size()) std::abort();
  } else if (payload != "sentinel") {
    std::abort();  // a failed read must leave the text alone
  }
  return 0;
}
