#pragma once
// HTTP/2 frames (RFC 9113 section 4) as bytes: the 9-byte header, and a reader that cuts a
// byte stream arriving in any pieces into whole frames.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::grpc {

enum FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoAway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};

enum FrameFlag : std::uint8_t {
  kEndStream = 0x1,
  kAck = 0x1,
  kEndHeaders = 0x4,
  kPadded = 0x8,
  kPriorityFlag = 0x20,
};

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// SETTINGS_MAX_FRAME_SIZE as long as we never raise it.
constexpr std::size_t kMaxFramePayload = 16384;

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

std::string EncodeFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
std::string EncodeWindowUpdate(std::uint32_t stream, std::uint32_t increment);
std::uint32_t ReadU32(std::string_view bytes, std::size_t at);

// Strips the pad length and padding (PADDED) and the priority fields (HEADERS with PRIORITY);
// false when they do not fit in the payload.
bool StripPadding(Frame& frame);

class FrameReader {
 public:
  enum class Result { kFrame, kNeedMore, kTooLarge };
  void Append(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole frame; kTooLarge for a payload above kMaxFramePayload (nothing is kept
  // waiting for it).
  Result Next(Frame& frame);
  std::size_t Buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

}  // namespace corvane::grpc
