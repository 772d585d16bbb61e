#pragma once
// The client half of an HTTP/2 connection (plaintext, prior knowledge) that carries unary gRPC
// calls one after the other. Bytes in, bytes out: the socket belongs to the caller.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/grpc/h2_frames.h"
#include "core/grpc/hpack.h"

namespace corvane::grpc {

struct CallResult {
  enum class State { kPending, kDone, kFailed };
  State state = State::kPending;
  // kDone: the server's grpc-status (0 is success) and grpc-message; `message` the answer's
  // bytes without the gRPC prefix when the status is 0.
  int grpcStatus = -1;
  std::string grpcMessage;
  std::string message;
  // kFailed: what went wrong on the connection (the connection is then of no further use).
  std::string error;
  // kFailed: the server said it never began this call (GOAWAY below its stream, or
  // REFUSED_STREAM), so it may go again on a new connection.
  bool unprocessed = false;
};

class ClientConnection {
 public:
  // Answers above this are refused while they arrive.
  static constexpr std::size_t kDefaultAnswerLimit = 16u << 20;

  explicit ClientConnection(std::size_t answerLimit = kDefaultAnswerLimit) : answerLimit_(answerLimit) {}

  // The preface and our SETTINGS: the first bytes on a new connection.
  std::string Open();
  // The HEADERS and DATA of a new call on the next stream.
  std::string StartCall(std::string_view path, std::string_view authority, std::string_view message);
  // Reads what the server sent; replies (SETTINGS and PING acknowledgements, window updates)
  // collect in Output().
  void Feed(std::string_view bytes);
  std::string TakeOutput();
  const CallResult& Result() const { return call_; }
  // False after GOAWAY, a protocol fault or a call given up half way: the next call needs a
  // new connection.
  bool Reusable() const { return reusable_; }
  // The caller gave up on the current call (its time ran out).
  void Abandon() { reusable_ = false; }

 private:
  void OnFrame(Frame& frame);
  void OnHeaderBlock(std::uint32_t stream, bool endStream);
  void OnData(const Frame& frame, std::size_t flowLength);
  void Finish();
  void Fail(std::string error);

  std::size_t answerLimit_;
  FrameReader reader_;
  HpackDecoder hpack_;
  std::string output_;
  std::uint32_t nextStream_ = 1;
  std::uint32_t stream_ = 0;  // the current call's stream
  CallResult call_;
  bool reusable_ = true;
  bool broken_ = false;
  // A header block spread over HEADERS and CONTINUATION frames.
  std::string block_;
  std::uint32_t blockStream_ = 0;
  bool blockEndsStream_ = false;
  bool headersSeen_ = false;  // the current call's first header block
  std::string body_;
  // Received bytes not yet given back to the windows. Given back in large steps: a small
  // WINDOW_UPDATE after each answer would hold the next request behind Nagle's algorithm
  // until the server's delayed acknowledgement.
  std::uint32_t connectionUnacked_ = 0;
  std::uint32_t streamUnacked_ = 0;
};

}  // namespace corvane::grpc
