/*
 * Reader loops that drain one pipe end chunk by chunk until Read returns zero, then close it; the
 * tun2socks loop also trims trailing line ends, skips chunks left empty and copies each one to the
 * tunnel log.
 */
#include "core/process/output_pump.h"

#include <cstring>
#include <iostream>

#include "core/log/tunnel_log.h"

namespace corvane {

namespace {

constexpr std::size_t kChunk = 4096;

// The chunk up to its first zero byte.
std::string ChunkText(const char* buffer, std::size_t size) {
  // Text stops at the first zero byte: a five-byte chunk of "ab", a zero byte and "cd" gives "ab".
  const void* zero = std::memchr(buffer, '\0', size);
  return std::string(buffer, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - buffer) : size);
}

}  // namespace

void PumpXrayOutput(PipeEnd handle, const std::string& streamName) {
  if (!handle.valid()) return;
  char buffer[kChunk + 1];
  for (;;) {
    const std::size_t n = handle.Read(buffer, kChunk);
    if (n == 0) break;
    // One write per chunk keeps a chunk whole beside other threads' lines.
    std::cerr << ("[Xray " + streamName + "] " + ChunkText(buffer, n)) << std::flush;
  }
  handle.Close();
}

void PumpTun2SocksOutput(PipeEnd handle, const std::string& streamName) {
  if (!handle.valid()) return;
  char buffer[kChunk + 1];
  for (;;) {
    const std::size_t n = handle.Read(buffer, kChunk);
    if (n == 0) break;
    std::string text = ChunkText(buffer, n);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    // A chunk made only of line ends, such as "\r\n", prints nothing.
    if (text.empty()) continue;
    std::cerr << ("[Tun2Socks " + streamName + "] " + text + "\n") << std::flush;
    TunnelLog("[tun2socks " + streamName + "] " + text);
  }
  handle.Close();
}

}  // namespace corvane
