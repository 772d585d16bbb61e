/*
 * Turns a stream's partial reads and writes into whole transfers, and builds 32-bit values and
 * length-prefixed frames on top of them. Every helper returns false on a failed call or a
 * zero-byte transfer.
 */
#include "ipc/framing.h"

#include "ipc/protocol.h"

namespace corvane::ipc {

bool ReadExact(ByteStream& stream, void* buffer, std::size_t count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    std::size_t got = 0;
    // A zero-byte read means the peer closed, so a short message fails here instead of looping
    // forever.
    if (!stream.ReadSome(bytes + done, count - done, got) || got == 0) return false;
    done += got;
  }
  return true;
}

bool WriteAll(ByteStream& stream, const void* buffer, std::size_t count) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    std::size_t written = 0;
    // A write that moves nothing would loop forever; count it as failed.
    if (!stream.WriteSome(bytes + done, count - done, written) || written == 0) return false;
    done += written;
  }
  return true;
}

bool ReadU32(ByteStream& stream, std::uint32_t& value) {
  unsigned char bytes[4];
  if (!ReadExact(stream, bytes, sizeof bytes)) return false;
  value = DecodeU32(bytes);
  return true;
}

bool WriteU32(ByteStream& stream, std::uint32_t value) {
  const std::string bytes = EncodeU32(value);
  return WriteAll(stream, bytes.data(), bytes.size());
}

bool ReadFrame(ByteStream& stream, std::string& text) {
  std::uint32_t length = 0;
  if (!ReadU32(stream, length)) return false;
  // Length 0 is a valid empty frame, and no body is read.
  if (length == 0) {
    text.clear();
    return true;
  }
  // The limit is checked before allocating, so a bogus length cannot force a huge buffer.
  if (length > kMaxFrameBytes) return false;
  // The body goes into a local buffer, so text only changes once every byte has arrived. For
  // example, length 5 with only 3 bytes before a close leaves text as it was.
  std::string buffer(length, '\0');
  if (!ReadExact(stream, buffer.data(), buffer.size())) return false;
  text = std::move(buffer);
  return true;
}

}  // namespace corvane::ipc
