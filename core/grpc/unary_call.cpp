/*
 * Drives the client side of one HTTP/2 connection that carries unary gRPC calls, as a state
 * machine with bytes in and bytes out. Open gives the preface and SETTINGS, and StartCall gives
 * the HEADERS and DATA of the next odd-numbered stream. Feed splits the server's bytes into frames
 * through FrameReader and hands each one to OnFrame. Header frames are joined in block_ and
 * decoded by the shared HPACK decoder, while DATA collects in body_ until a block carrying
 * grpc-status ends the stream; Finish then checks that body_ holds a single 5-byte-prefixed
 * message. Acknowledgements and window updates collect in output_ until TakeOutput, and Fail
 * breaks the connection but records its error only while the call is still pending.
 */
#include "core/grpc/unary_call.h"

#include "core/grpc/stats_proto.h"

namespace corvane::grpc {

namespace {

// Length of the gRPC message prefix: one compression-flag byte followed by a four-byte length.
constexpr std::size_t kGrpcPrefix = 5;

// Appends one 6-byte SETTINGS entry, a 16-bit id then a 32-bit value, both big-endian; id 2 with
// value 0 gives 00 02 00 00 00 00.
void AppendSetting(std::string& out, std::uint16_t id, std::uint32_t value) {
  out.push_back(static_cast<char>(id >> 8));
  out.push_back(static_cast<char>(id & 0xff));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// grpc-status is a decimal number; anything else reads as UNKNOWN (2).
int StatusNumber(const std::string& text) {
  // Texts longer than four digits are refused before the loop, so n stays at most 9999 and cannot
  // overflow; "14" gives 14, while "" or "1a" give 2.
  if (text.empty() || text.size() > 4) return 2;
  int n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 2;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::string ClientConnection::Open() {
  std::string settings;
  AppendSetting(settings, 0x2, 0);  // ENABLE_PUSH off
  std::string out(kClientPreface);
  out += EncodeFrame(kSettings, 0, 0, settings);
  return out;
}

// Per-call state is reset before the connection is checked, so after a refusal Result() shows this
// call as failed rather than the previous answer. Stream ids go 1, 3, 5 and so on, and an id is
// spent even when the call is refused.
std::string ClientConnection::StartCall(std::string_view path, std::string_view authority, std::string_view message) {
  call_ = CallResult{};
  body_.clear();
  streamUnacked_ = 0;
  headersSeen_ = false;
  stream_ = nextStream_;
  nextStream_ += 2;
  if (broken_ || !reusable_ || stream_ > 0x7fffffffu) {
    Fail("connection not reusable");
    return {};
  }
  std::string block;
  AppendLiteralHeader(block, ":method", "POST");
  AppendLiteralHeader(block, ":scheme", "http");
  AppendLiteralHeader(block, ":path", path);
  AppendLiteralHeader(block, ":authority", authority);
  AppendLiteralHeader(block, "content-type", "application/grpc");
  AppendLiteralHeader(block, "te", "trailers");
  // The request goes out as exactly one HEADERS frame with END_HEADERS and one DATA frame with
  // END_STREAM, so the header block is never split into CONTINUATION frames.
  std::string out = EncodeFrame(kHeaders, kEndHeaders, stream_, block);
  out += EncodeFrame(kData, kEndStream, stream_, GrpcFrame(message));
  return out;
}

// The swap hands over the pending bytes and leaves output_ empty, so each reply is returned only
// once.
std::string ClientConnection::TakeOutput() {
  std::string out;
  out.swap(output_);
  return out;
}

void ClientConnection::Fail(std::string error) {
  broken_ = true;
  reusable_ = false;
  if (call_.state == CallResult::State::kPending) {
    call_.state = CallResult::State::kFailed;
    call_.error = std::move(error);
  }
}

// Bytes that arrive after a failure are dropped. The broken_ check after each frame stops a fault
// in one frame from letting later frames of the same read act.
void ClientConnection::Feed(std::string_view bytes) {
  if (broken_) return;
  reader_.Append(bytes);
  Frame frame;
  for (;;) {
    const FrameReader::Result r = reader_.Next(frame);
    if (r == FrameReader::Result::kNeedMore) return;
    if (r == FrameReader::Result::kTooLarge) return Fail("frame larger than the allowed size");
    OnFrame(frame);
    if (broken_) return;
  }
}

void ClientConnection::OnFrame(Frame& frame) {
  // Between the HEADERS of a block and its last CONTINUATION nothing else may come.
  if (blockStream_ != 0 && (frame.type != kContinuation || frame.stream != blockStream_))
    return Fail("header block interrupted");
  // Taken before the padding is stripped, because flow control counts the whole DATA payload,
  // padding included.
  const std::size_t flowLength = frame.payload.size();
  switch (frame.type) {
    case kData:
      if (frame.stream == 0 || !StripPadding(frame)) return Fail("malformed DATA frame");
      return OnData(frame, flowLength);
    case kHeaders:
      if (frame.stream == 0 || !StripPadding(frame)) return Fail("malformed HEADERS frame");
      block_ = std::move(frame.payload);
      // A non-zero blockStream_ marks an open block, and the check at the top of OnFrame relies on
      // it.
      blockStream_ = frame.stream;
      blockEndsStream_ = (frame.flags & kEndStream) != 0;
      if (frame.flags & kEndHeaders) OnHeaderBlock(frame.stream, blockEndsStream_);
      return;
    case kContinuation:
      if (blockStream_ == 0) return Fail("CONTINUATION without a header block");
      // Caps the joined block at the decoder's list limit, so a run of CONTINUATION frames cannot
      // grow block_ without bound.
      if (block_.size() + frame.payload.size() > HpackDecoder::kListLimit) return Fail("header block too large");
      block_ += frame.payload;
      // END_STREAM is taken from the HEADERS frame that opened the block, since CONTINUATION
      // frames do not carry it.
      if (frame.flags & kEndHeaders) OnHeaderBlock(frame.stream, blockEndsStream_);
      return;
    case kSettings:
      if (frame.stream != 0 || frame.payload.size() % 6 != 0) return Fail("malformed SETTINGS frame");
      if (frame.flags & kAck) return;
      // Setting values are ignored, but each SETTINGS frame that is not an ack is answered with an
      // empty ack.
      output_ += EncodeFrame(kSettings, kAck, 0, {});
      return;
    case kPing:
      if (frame.stream != 0 || frame.payload.size() != 8) return Fail("malformed PING frame");
      if (!(frame.flags & kAck)) output_ += EncodeFrame(kPing, kAck, 0, frame.payload);
      return;
    case kGoAway: {
      if (frame.stream != 0 || frame.payload.size() < 8) return Fail("malformed GOAWAY frame");
      reusable_ = false;
      // The reserved top bit is masked off. With the call on stream 5 and last 3, the call fails
      // and is marked unprocessed; with last 5 it stays pending and may still finish.
      const std::uint32_t last = ReadU32(frame.payload, 0) & 0x7fffffffu;
      // Streams above the last one the server names were never processed.
      if (stream_ > last && call_.state == CallResult::State::kPending) {
        Fail("server going away");
        call_.unprocessed = true;
      }
      return;
    }
    case kRstStream:
      if (frame.stream == 0 || frame.payload.size() != 4) return Fail("malformed RST_STREAM frame");
      if (frame.stream == stream_ && call_.state == CallResult::State::kPending) {
        const std::uint32_t code = ReadU32(frame.payload, 0);
        Fail("stream reset by the server (code " + std::to_string(code) + ")");
        // Only code 7 says the server never began the call; any other code leaves unprocessed
        // false.
        call_.unprocessed = code == 7;  // REFUSED_STREAM
      }
      return;
    case kPushPromise:
      return Fail("PUSH_PROMISE though push is off");
    case kWindowUpdate:
      if (frame.payload.size() != 4) return Fail("malformed WINDOW_UPDATE frame");
      return;  // our requests are a few bytes: the peer's window never holds them up
    default:
      return;  // PRIORITY and frame types we do not know
  }
}

void ClientConnection::OnHeaderBlock(std::uint32_t stream, bool endStream) {
  std::vector<Header> headers;
  const std::string block = std::move(block_);
  block_.clear();
  blockStream_ = 0;
  // Every block goes through the decoder, also one of an abandoned stream: the table must stay in step.
  if (!hpack_.Decode(block, headers)) return Fail("malformed header block");
  // Blocks for another stream, or arriving after the call has ended, are decoded and then dropped.
  if (stream != stream_ || call_.state != CallResult::State::kPending) return;
  const bool first = !headersSeen_;
  headersSeen_ = true;
  std::string status;
  bool hasGrpcStatus = false;
  for (const auto& [name, value] : headers) {
    if (name == ":status") status = value;
    if (name == "grpc-status") {
      hasGrpcStatus = true;
      call_.grpcStatus = StatusNumber(value);
    }
    if (name == "grpc-message") call_.grpcMessage = value;
  }
  // Only the first block of a call (the response headers) must carry :status 200.
  if (first && status != "200") return Fail("HTTP status " + (status.empty() ? std::string("missing") : status));
  if (!endStream) {
    if (!first) return Fail("trailers without END_STREAM");
    return;
  }
  // A block that ends the stream must carry grpc-status, whether it is trailers or a trailers-only
  // answer.
  if (!hasGrpcStatus) return Fail("answer without grpc-status");
  Finish();
}

void ClientConnection::OnData(const Frame& frame, std::size_t flowLength) {
  // Once half the initial window (65,535) is used it is opened again, so answers of any
  // allowed size flow.
  constexpr std::uint32_t kWindowStep = 32768;
  // The connection window counts DATA on every stream. Example: two 20000-byte frames make 40000,
  // which passes 32768, so a WINDOW_UPDATE of 40000 goes out and the count restarts.
  connectionUnacked_ += static_cast<std::uint32_t>(flowLength);
  if (connectionUnacked_ >= kWindowStep) {
    output_ += EncodeWindowUpdate(0, connectionUnacked_);
    connectionUnacked_ = 0;
  }
  if (frame.stream != stream_ || call_.state != CallResult::State::kPending) return;
  streamUnacked_ += static_cast<std::uint32_t>(flowLength);
  // No stream update is sent on the frame that ends the stream, because nothing more will flow on
  // it.
  if (streamUnacked_ >= kWindowStep && !(frame.flags & kEndStream)) {
    output_ += EncodeWindowUpdate(frame.stream, streamUnacked_);
    streamUnacked_ = 0;
  }
  if (!headersSeen_) return Fail("DATA before HEADERS");
  // The check comes before the append, so body_ never holds more than the limit plus the 5-byte
  // prefix.
  if (body_.size() + frame.payload.size() > answerLimit_ + kGrpcPrefix) return Fail("answer larger than the limit");
  body_ += frame.payload;
  // END_STREAM on a DATA frame means the stream closed without trailers, and so without
  // grpc-status.
  if (frame.flags & kEndStream) Fail("answer without grpc-status");
}

void ClientConnection::Finish() {
  // A non-zero status ends the call without looking at body_, and message stays empty.
  if (call_.grpcStatus != 0) {
    call_.state = CallResult::State::kDone;
    return;
  }
  // A unary answer is exactly one uncompressed message.
  if (body_.size() < kGrpcPrefix) return Fail("answer without a message");
  if (body_[0] != 0) return Fail("compressed answer");
  const std::uint32_t length = ReadU32(body_, 1);
  // Example: a 12-byte body starting 00 00 00 00 07 holds 7 message bytes. Any other length fails,
  // which also refuses a second message in the same body.
  if (length != body_.size() - kGrpcPrefix) return Fail("answer length does not match");
  call_.message = body_.substr(kGrpcPrefix);
  body_.clear();
  call_.state = CallResult::State::kDone;
}

}  // namespace corvane::grpc
