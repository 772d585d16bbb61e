/*
 * Speaks just enough server-side HTTP/2 over a plain connection to answer unary gRPC calls for
 * statistics. ServeGrpcStats checks the client preface, then feeds received bytes to a
 * FrameReader. It answers SETTINGS and PING, and decodes header blocks through one HPACK decoder
 * shared by all streams to learn each stream's path. It gathers DATA until end of stream, when
 * Answer builds the reply frames. Replies from one batch of input are collected in one buffer and
 * sent before the next receive, and the byte counts of each round go to the service's count
 * callback.
 */
#include "tests/standins/grpc_stats_server.h"

#include <map>
#include <vector>

#include "core/grpc/h2_frames.h"
#include "core/grpc/hpack.h"
#include "core/grpc/stats_proto.h"

namespace standin {

namespace g = corvane::grpc;

namespace {

struct Stream {
  std::string path;
  std::string body;
};

std::string Answer(std::uint32_t id, const Stream& stream, const GrpcStatsService& service) {
  std::string headers;
  g::AppendLiteralHeader(headers, ":status", "200");
  g::AppendLiteralHeader(headers, "content-type", "application/grpc");
  std::string trailers;
  // Only the stats path is served, and only when the service is not marked unimplemented. Every
  // other call gets a single trailers-only HEADERS frame that ends the stream.
  const bool known = stream.path == g::kQueryStatsPath && !service.unimplemented;
  std::string out;
  if (!known) {
    // Trailers-only, as a server answers a method it does not have.
    g::AppendLiteralHeader(headers, "grpc-status", "12");
    g::AppendLiteralHeader(headers, "grpc-message", "unknown service xray.app.stats.command.StatsService");
    return g::EncodeFrame(g::kHeaders, g::kEndHeaders | g::kEndStream, id, headers);
  }
  out = g::EncodeFrame(g::kHeaders, g::kEndHeaders, id, headers);
  // The response is wrapped in the gRPC length-prefixed frame and then cut into DATA frames of at
  // most kMaxFramePayload bytes. With a limit of 16384, a 40000-byte message goes out as 16384,
  // 16384 and 7232 bytes.
  const std::string message = g::GrpcFrame(g::EncodeQueryStatsResponse(service.counters()));
  for (std::size_t at = 0; at < message.size(); at += g::kMaxFramePayload)
    out += g::EncodeFrame(g::kData, 0, id, std::string_view(message).substr(at, g::kMaxFramePayload));
  g::AppendLiteralHeader(trailers, "grpc-status", "0");
  out += g::EncodeFrame(g::kHeaders, g::kEndHeaders | g::kEndStream, id, trailers);
  return out;
}

}  // namespace

bool LooksLikeHttp2(const std::string& start) {
  // Only the first three bytes are compared, so a caller can decide from a short first read.
  return start.size() >= 3 && g::kClientPreface.compare(0, 3, start.substr(0, 3)) == 0;
}

void ServeGrpcStats(Socket client, std::string start, const GrpcStatsService& service) {
  std::string pending = std::move(start);
  char buffer[16384];
  // Keeps reading until the whole preface is buffered. A connection that closes before that ends
  // the service quietly.
  while (pending.size() < g::kClientPreface.size()) {
    const std::size_t n = RecvSome(client, buffer, sizeof buffer);
    if (n == 0) return;
    pending.append(buffer, n);
  }
  if (pending.compare(0, g::kClientPreface.size(), g::kClientPreface) != 0) return;
  // Counts the bytes received since the last send, preface included, for the count callback.
  std::size_t read = pending.size();
  g::FrameReader reader;
  reader.Append(std::string_view(pending).substr(g::kClientPreface.size()));
  g::HpackDecoder hpack;
  std::map<std::uint32_t, Stream> streams;
  // The server's own empty SETTINGS frame goes out with the first batch of replies.
  std::string out = g::EncodeFrame(g::kSettings, 0, 0, {});
  std::string block;
  std::uint32_t blockStream = 0;
  for (;;) {
    g::Frame frame;
    g::FrameReader::Result r;
    while ((r = reader.Next(frame)) == g::FrameReader::Result::kFrame) {
      if (!g::StripPadding(frame)) return;
      switch (frame.type) {
        case g::kSettings:
          if (!(frame.flags & g::kAck)) out += g::EncodeFrame(g::kSettings, g::kAck, 0, {});
          break;
        case g::kPing:
          if (!(frame.flags & g::kAck)) out += g::EncodeFrame(g::kPing, g::kAck, 0, frame.payload);
          break;
        case g::kHeaders:
        case g::kContinuation:
          // HEADERS starts a new block and CONTINUATION frames extend it. The path is taken only
          // at END_HEADERS, since HPACK decodes whole blocks and its dynamic table requires blocks
          // in arrival order.
          if (frame.type == g::kHeaders) {
            block.clear();
            blockStream = frame.stream;
          }
          block += frame.payload;
          if (frame.flags & g::kEndHeaders) {
            std::vector<g::Header> fields;
            if (!hpack.Decode(block, fields)) return;
            for (const auto& [name, value] : fields)
              if (name == ":path") streams[blockStream].path = value;
          }
          break;
        case g::kData: {
          Stream& stream = streams[frame.stream];
          stream.body += frame.payload;
          if (frame.flags & g::kEndStream) {
            // The body is gathered but never parsed; the stream's path alone decides the reply.
            // The stream entry is erased once answered.
            out += Answer(frame.stream, stream, service);
            streams.erase(frame.stream);
            if (service.served) service.served();
          }
          break;
        }
        case g::kGoAway:
          return;
        default:
          break;
      }
    }
    // An oversized frame from the reader ends the connection.
    if (r == g::FrameReader::Result::kTooLarge) return;
    if (!out.empty()) {
      if (!SendAll(client, out.data(), out.size())) return;
      if (service.count) service.count(read, out.size());
      read = 0;
      out.clear();
    }
    const std::size_t n = RecvSome(client, buffer, sizeof buffer);
    if (n == 0) return;
    read += n;
    reader.Append(std::string_view(buffer, n));
  }
}

}  // namespace standin
