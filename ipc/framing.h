#pragma once
// Framing over any byte stream: exact reads, complete writes, length-prefixed frames.
// The same helpers serve the pipe server and the request client.
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::ipc {

// One end of a connection. Each call is a single OS read or write.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // False when the call failed; got == 0 means the other end has closed.
  virtual bool ReadSome(void* buffer, std::size_t count, std::size_t& got) = 0;
  virtual bool WriteSome(const void* buffer, std::size_t count, std::size_t& written) = 0;
};

bool ReadExact(ByteStream& stream, void* buffer, std::size_t count);
bool WriteAll(ByteStream& stream, const void* buffer, std::size_t count);
bool ReadU32(ByteStream& stream, std::uint32_t& value);
bool WriteU32(ByteStream& stream, std::uint32_t value);

// Reads one frame. A length above kMaxFrameBytes fails without reading further; a body
// that ends early fails and leaves text unchanged.
bool ReadFrame(ByteStream& stream, std::string& text);

}  // namespace corvane::ipc
