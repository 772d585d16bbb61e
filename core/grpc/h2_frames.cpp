/*
 * Builds and parses HTTP/2 frames as raw bytes. EncodeFrame writes the 9-byte header (24-bit
 * payload length, type, flags, 31-bit stream id) in front of a payload. FrameReader collects bytes
 * through Append and gives back one whole frame per Next call. StripPadding then cuts a DATA or
 * HEADERS payload down to its content.
 */
#include "core/grpc/h2_frames.h"

namespace corvane::grpc {

namespace {
constexpr std::size_t kHeaderSize = 9;
}

// Big-endian 32-bit read with no bounds check of its own; the caller must make sure four bytes
// exist from `at`.
std::uint32_t ReadU32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3]));
}

std::string EncodeFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  const std::size_t n = payload.size();
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  // The top bit of the stream identifier is reserved, so it is cleared before the four bytes are
  // written.
  stream &= 0x7fffffffu;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((stream >> shift) & 0xff));
  out.append(payload);
  return out;
}

std::string EncodeWindowUpdate(std::uint32_t stream, std::uint32_t increment) {
  std::string payload;
  // The increment is 31 bits wide, and the payload is always exactly four bytes.
  increment &= 0x7fffffffu;
  for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<char>((increment >> shift) & 0xff));
  return EncodeFrame(kWindowUpdate, 0, stream, payload);
}

bool StripPadding(Frame& frame) {
  std::string& p = frame.payload;
  std::size_t begin = 0;
  std::size_t pad = 0;
  const bool padable = frame.type == kData || frame.type == kHeaders;
  if (padable && (frame.flags & kPadded)) {
    if (p.empty()) return false;
    pad = static_cast<std::uint8_t>(p[0]);
    begin = 1;
  }
  if (frame.type == kHeaders && (frame.flags & kPriorityFlag)) begin += 5;
  // Example: a PADDED HEADERS frame with PRIORITY, 20 payload bytes and pad length 3 starts at
  // byte 6 (the pad-length byte plus 5 priority bytes) and keeps 20 - 6 - 3 = 11 bytes. A pad
  // larger than what remains returns false and leaves the payload untouched.
  if (begin + pad > p.size()) return false;
  p = p.substr(begin, p.size() - begin - pad);
  return true;
}

FrameReader::Result FrameReader::Next(Frame& frame) {
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  if (rest.size() < kHeaderSize) return Result::kNeedMore;
  const std::size_t length = static_cast<std::size_t>(static_cast<std::uint8_t>(rest[0])) << 16 |
                             static_cast<std::size_t>(static_cast<std::uint8_t>(rest[1])) << 8 |
                             static_cast<std::size_t>(static_cast<std::uint8_t>(rest[2]));
  // Tested before the body has arrived, so an oversize frame is reported from its header alone.
  // start_ does not move, so every later call reports the same frame again.
  if (length > kMaxFramePayload) return Result::kTooLarge;
  if (rest.size() < kHeaderSize + length) return Result::kNeedMore;
  frame.type = static_cast<std::uint8_t>(rest[3]);
  frame.flags = static_cast<std::uint8_t>(rest[4]);
  frame.stream = ReadU32(rest, 5) & 0x7fffffffu;
  frame.payload.assign(rest.substr(kHeaderSize, length));
  start_ += kHeaderSize + length;
  // Consumed bytes go once they are the larger part, so the buffer never only grows.
  if (start_ > buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return Result::kFrame;
}

}  // namespace corvane::grpc
