// The pieces of the in-process statistics call, as pure functions over bytes: HPACK (with the
// examples of its RFC), HTTP/2 frames arriving in any pieces, and the protobuf messages.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/grpc/h2_frames.h"
#include "core/grpc/hpack.h"
#include "core/grpc/stats_proto.h"
#include "core/grpc/unary_call.h"
#include "core/stats/stats_parsers.h"

namespace corvane::grpc {
namespace {

std::string Hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(Hpack, IntegersOfTheRfcAndTheirBounds) {
  struct Case {
    std::string bytes;
    int prefix;
    bool ok;
    std::uint64_t value;
  };
  const std::vector<Case> cases = {
      {Hex("0a"), 5, true, 10},
      {Hex("1f 9a 0a"), 5, true, 1337},
      {Hex("2a"), 8, true, 42},
      {Hex("1f"), 5, false, 0},                    // continuation byte missing
      {Hex("1f e0 ff ff ff 0f"), 5, true, 0xffffffffull},
      {Hex("1f ff ff ff ff 0f"), 5, false, 0},     // beyond 32 bits
      {Hex("1f 80 80 80 80 80 80 01"), 5, false, 0},  // too many continuation bytes
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    std::uint64_t value = 0;
    EXPECT_EQ(ReadHpackInt(c.bytes, pos, c.prefix, value), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(pos, c.bytes.size());
      std::string back;
      // Keeps the first byte's bits above the prefix as the pattern bits, so that re-encoding must
      // give back the exact input. For prefix 5 the mask is ~0x1f; for prefix 8 it clears
      // everything.
      AppendHpackInt(back, static_cast<std::uint8_t>(c.bytes[0]) & ~((1u << c.prefix) - 1), c.prefix, value);
      EXPECT_EQ(back, c.bytes);
    }
  }
}

// Each `n` from 0 to 255 in steps of 17 takes the first n byte values, so the round trip covers
// the empty string and all codes from 0 up to 254.
TEST(Hpack, HuffmanRoundTripsEveryByteAndRefusesBadPadding) {
  EXPECT_EQ(HuffmanEncode("www.example.com"), Hex("f1e3 c2e5 f23a 6ba0 ab90 f4ff"));
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string decoded;
  for (std::size_t n = 0; n <= all.size(); n += 17) {
    ASSERT_TRUE(HuffmanDecode(HuffmanEncode(all.substr(0, n)), decoded)) << n;
    EXPECT_EQ(decoded, all.substr(0, n));
  }
  // The final padding must be a run of one bits shorter than a byte. Zeros, a ninth bit, or a
  // whole EOS code inside the text each make the decode fail.
  EXPECT_FALSE(HuffmanDecode(Hex("f1e3 c2e5 f23a 6ba0 ab90 f400"), decoded));  // padding of zeros
  EXPECT_FALSE(HuffmanDecode(Hex("f1e3 c2e5 f23a 6ba0 ab90 f4ff ff"), decoded));  // padding of 9 bits
  EXPECT_FALSE(HuffmanDecode(Hex("ff ff ff ff"), decoded));                       // EOS in the text
}

// RFC 7541 C.4: three requests on one connection, Huffman strings, a dynamic table that grows.
TEST(Hpack, RequestsOfTheRfcThroughOneDynamicTable) {
  // The same decoder serves all three blocks, so entries added by earlier blocks stay in its
  // dynamic table and later blocks can index them.
  HpackDecoder decoder;
  using H = std::vector<Header>;
  const std::vector<std::pair<std::string, H>> blocks = {
      {"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff",
       {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}}},
      {"8286 84be 5886 a8eb 1064 9cbf",
       {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"},
        {"cache-control", "no-cache"}}},
      {"8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/index.html"}, {":authority", "www.example.com"},
        {"custom-key", "custom-value"}}},
  };
  const std::size_t sizes[] = {57, 110, 164};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    H headers;
    ASSERT_TRUE(decoder.Decode(Hex(blocks[i].first), headers)) << i;
    EXPECT_EQ(headers, blocks[i].second) << i;
    EXPECT_EQ(decoder.TableSize(), sizes[i]) << i;
  }
}

TEST(Hpack, MalformedBlocksAreRefused) {
  const std::vector<std::string> blocks = {
      Hex("80"),              // index 0
      Hex("be"),              // dynamic index into an empty table
      Hex("3f e2 1f"),        // table size update above our 4096
      Hex("82 20"),           // table size update after a field
      Hex("00 05 61 62"),     // literal name cut off
      Hex("40 01 61 85 ff"),  // Huffman value cut off
      Hex("ff ff ff ff ff ff"),
  };
  for (const auto& block : blocks) {
    // A fresh decoder for each block keeps the dynamic table empty, so "be" has nothing to point
    // at and each case fails on its own fault.
    HpackDecoder decoder;
    std::vector<Header> headers;
    EXPECT_FALSE(decoder.Decode(block, headers)) << block.size();
  }
  // A table size update to 0 empties the table.
  HpackDecoder decoder;
  std::vector<Header> headers;
  // A literal with incremental indexing, so the decoder's dynamic table gains exactly one entry.
  ASSERT_TRUE(decoder.Decode(Hex("4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf"), headers));
  EXPECT_EQ(decoder.TableEntries(), 1u);
  // 0x20 is a table size update to 0 at the start of a block. It evicts every entry and is
  // accepted because no field comes before it.
  ASSERT_TRUE(decoder.Decode(Hex("20"), headers));
  EXPECT_EQ(decoder.TableEntries(), 0u);
}

TEST(Protobuf, VarintsAtTheirEdges) {
  struct Case {
    std::string bytes;
    bool ok;
    std::uint64_t value;
  };
  const std::vector<Case> cases = {
      {Hex("00"), true, 0},
      {Hex("7f"), true, 127},
      {Hex("80 01"), true, 128},
      {Hex("ac 02"), true, 300},
      {Hex("80 80 80 80 80 80 80 80 80 01"), true, 1ull << 63},
      {Hex("ff ff ff ff ff ff ff ff ff 01"), true, ~0ull},
      {Hex("ff ff ff ff ff ff ff ff ff 02"), false, 0},        // a 65th bit
      {Hex("80 80 80 80 80 80 80 80 80 80 01"), false, 0},     // eleven bytes
      {Hex("80"), false, 0},                                   // cut off
      {"", false, 0},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    std::uint64_t value = 0;
    EXPECT_EQ(ReadVarint(c.bytes, pos, value), c.ok) << c.bytes.size();
    // Only accepted inputs are re-encoded. Matching bytes show that AppendVarint writes the
    // shortest form, 1 to 10 bytes.
    if (!c.ok) continue;
    EXPECT_EQ(value, c.value);
    std::string back;
    AppendVarint(back, value);
    EXPECT_EQ(back, c.bytes);
  }
}

TEST(Protobuf, RequestIsEmptyForTheDefaultsAndRoundTrips) {
  // Both fields at their defaults are left out, so the message encodes to no bytes at all.
  EXPECT_EQ(EncodeQueryStatsRequest("", false), "");
  std::string pattern;
  bool reset = true;
  ASSERT_TRUE(DecodeQueryStatsRequest(EncodeQueryStatsRequest("outbound", true), pattern, reset));
  EXPECT_EQ(pattern, "outbound");
  EXPECT_TRUE(reset);
}

TEST(Protobuf, ResponsesWithUnknownFieldsAndBrokenOnes) {
  // The values include one above 32 bits, a zero, and a negative one, to check that 64-bit values
  // survive the round trip in both directions.
  const std::map<std::string, std::int64_t> counters = {
      {"outbound>>>proxy>>>traffic>>>uplink", 5000000000}, {"outbound>>>proxy>>>traffic>>>downlink", 0},
      {"inbound>>>api>>>traffic>>>uplink", 12}, {"odd", -1}};
  std::map<std::string, std::int64_t> read;
  ASSERT_TRUE(DecodeQueryStatsResponse(EncodeQueryStatsResponse(counters), read));
  EXPECT_EQ(read, counters);

  // Each wire type a newer message may add, at the top and inside a Stat.
  const std::string stat = Hex("0a 03") + "abc" + Hex("10 05") + Hex("18 01") + Hex("21 0102030405060708") +
                           Hex("2a 02 7879") + Hex("35 01020304");
  // Around the Stat come field 2 as a varint (96 01 = 150) and field 3 as fixed32. The Stat's 27
  // bytes fit a one-byte length.
  const std::string message = Hex("10 96 01") + Hex("0a") + std::string(1, static_cast<char>(stat.size())) + stat +
                              Hex("1d 00000000");
  read.clear();
  ASSERT_TRUE(DecodeQueryStatsResponse(message, read));
  EXPECT_EQ(read, (std::map<std::string, std::int64_t>{{"abc", 5}}));

  // Tag bytes decode as field number times 8 plus wire type. 0b is field 1 with wire type 3 (start
  // group), 13 is field 2 with wire type 3, and 00 is field 0. Any of these ends decoding with
  // false.
  const std::vector<std::string> broken = {
      Hex("0a 05 0a 03 61 62"),  // a Stat cut off inside its name
      Hex("0a 10"),              // length beyond the message
      Hex("0b"),                 // start group
      Hex("0a 02 13 00"),        // group inside a Stat
      Hex("00 01"),              // field number 0
      Hex("0a 02 10"),           // value cut off
      Hex("09 0102"),            // fixed64 cut off
  };
  for (const auto& bytes : broken) {
    read.clear();
    EXPECT_FALSE(DecodeQueryStatsResponse(bytes, read)) << bytes.size();
  }
}

// Encodes one header field through AppendLiteralHeader, as used for trailers and the fault cases
// below.
std::string Literal(const std::string& name, const std::string& value) {
  std::string out;
  AppendLiteralHeader(out, name, value);
  return out;
}

// A server's answer to the first call as a server may spread it: SETTINGS, PING, a header
// block over HEADERS and CONTINUATION, Huffman and indexed fields, padded DATA in two pieces.
std::string SpreadAnswer(const std::string& message) {
  // 0x88 indexes static entry 8, ":status 200".
  std::string block = Hex("88");
  // content-type (static name 31) with incremental indexing and a Huffman value.
  const std::string value = HuffmanEncode("application/grpc");
  // 0x5f is a literal with incremental indexing whose 6-bit name index is 31. Setting 0x80 on the
  // length byte marks the value as Huffman-coded, which works only while the encoded value is
  // under 127 bytes.
  block += Hex("5f") + std::string(1, static_cast<char>(0x80 | value.size())) + value;
  const std::string body = GrpcFrame(message);
  // One setting of six bytes: identifier 3 (maximum concurrent streams) with value 100.
  std::string out = EncodeFrame(kSettings, 0, 0, Hex("0003 00000064"));
  out += EncodeFrame(kPing, 0, 0, "12345678");
  // The block is cut after two bytes, inside the content-type field, so the decoder must join
  // HEADERS and CONTINUATION before decoding.
  out += EncodeFrame(kHeaders, 0, 1, block.substr(0, 2));
  out += EncodeFrame(kContinuation, kEndHeaders, 1, block.substr(2));
  // The first byte gives 3 bytes of padding. The 7 body bytes are the 5-byte gRPC prefix plus 2
  // message bytes, so both the prefix and the message span two DATA frames.
  out += EncodeFrame(kData, kPadded, 1, std::string(1, '\x03') + body.substr(0, 7) + "pad");
  out += EncodeFrame(kData, 0, 1, body.substr(7));
  out += EncodeFrame(kHeaders, kEndHeaders | kEndStream, 1, Literal("grpc-status", "0"));
  return out;
}

TEST(ClientConnection, AnAnswerSplitAtEveryByteReadsTheSame) {
  const std::map<std::string, std::int64_t> counters = {{"outbound>>>proxy>>>traffic>>>uplink", 70000},
                                                        {"outbound>>>direct>>>traffic>>>downlink", 3}};
  const std::string message = EncodeQueryStatsResponse(counters);
  const std::string answer = SpreadAnswer(message);
  // Every cut from 0 to the full length is tried, so each frame header, payload and field boundary
  // is split at least once.
  for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
    ClientConnection c;
    c.Open();
    c.StartCall(kQueryStatsPath, "127.0.0.1:10086", "");
    c.Feed(answer.substr(0, cut));
    // When the cut is the whole answer, the first Feed may already finish the call, so pending is
    // only checked for shorter cuts.
    if (cut < answer.size()) {
      EXPECT_EQ(c.Result().state, CallResult::State::kPending) << cut;
    }
    c.Feed(answer.substr(cut));
    ASSERT_EQ(c.Result().state, CallResult::State::kDone) << cut << " " << c.Result().error;
    EXPECT_EQ(c.Result().grpcStatus, 0);
    EXPECT_EQ(c.Result().message, message);
    EXPECT_TRUE(c.Reusable());
    const std::string out = c.TakeOutput();
    // The server's SETTINGS acknowledged and its PING answered with the same bytes; a small
    // answer leaves the windows alone.
    EXPECT_EQ(out, EncodeFrame(kSettings, kAck, 0, "") + EncodeFrame(kPing, kAck, 0, "12345678")) << cut;
  }
  // One byte at a time, and a second call on the same connection whose HEADERS index the
  // entry the first answer added to the dynamic table.
  ClientConnection c;
  c.Open();
  c.StartCall(kQueryStatsPath, "a", "");
  for (const char byte : answer) c.Feed(std::string(1, byte));
  ASSERT_EQ(c.Result().state, CallResult::State::kDone);
  const std::string request = c.StartCall(kQueryStatsPath, "a", "");
  // Bytes 5 to 8 of the 9-byte frame header are the stream identifier. Client streams are odd, so
  // the second call on the connection gets 3.
  EXPECT_EQ(request.substr(5, 4), Hex("00000003"));  // stream 3
  // 0xbe is index 62, the first dynamic entry: the content-type the first answer added with
  // incremental indexing.
  std::string second = EncodeFrame(kHeaders, kEndHeaders, 3, Hex("88 be"));
  second += EncodeFrame(kData, 0, 3, GrpcFrame(message));
  second += EncodeFrame(kHeaders, kEndHeaders | kEndStream, 3, Literal("grpc-status", "0"));
  c.Feed(second);
  ASSERT_EQ(c.Result().state, CallResult::State::kDone) << c.Result().error;
  std::map<std::string, std::int64_t> read;
  ASSERT_TRUE(DecodeQueryStatsResponse(c.Result().message, read));
  EXPECT_EQ(SumSessionTraffic(read).uplink, 70000);
}

// DATA bytes, padding included, go back to both windows in steps of half the initial window,
// before the server could run out of window (65,535 bytes).
TEST(ClientConnection, ALargeAnswerOpensBothWindowsAgain) {
  ClientConnection c;
  c.Open();
  c.StartCall(kQueryStatsPath, "a", "");
  c.Feed(EncodeFrame(kHeaders, kEndHeaders, 1, Hex("88")));
  std::string given;
  for (int i = 0; i < 4; ++i) {
    // Each payload is 1 pad-length byte plus 16376 data bytes plus 7 padding bytes, 16384 in all.
    // Four frames give 65536 bytes, past the 65,535-byte initial window.
    c.Feed(EncodeFrame(kData, kPadded, 1, std::string(1, '\x07') + std::string(16376, 'x') + std::string(7, '\0')));
    given += c.TakeOutput();
  }
  // Updates of 32768 come after the second and fourth frames, each for the connection (stream 0)
  // and then stream 1.
  EXPECT_EQ(given, EncodeWindowUpdate(0, 2 * 16384) + EncodeWindowUpdate(1, 2 * 16384) +
                       EncodeWindowUpdate(0, 2 * 16384) + EncodeWindowUpdate(1, 2 * 16384));
  EXPECT_EQ(c.Result().state, CallResult::State::kPending);
}

TEST(ClientConnection, FaultsEndTheCallAndTheConnection) {
  // A header block with ":status 200" that opens the answer, so the cases after it fault on what
  // follows.
  const std::string ok = EncodeFrame(kHeaders, kEndHeaders, 1, Hex("88"));
  struct Case {
    const char* what;
    std::string bytes;
    CallResult::State state;
    int grpcStatus;
  };
  const std::vector<Case> cases = {
      {"status 12 in a trailers-only answer",
       EncodeFrame(kHeaders, kEndHeaders | kEndStream, 1, Hex("88") + Literal("grpc-status", "12") + Literal("grpc-message", "no")),
       CallResult::State::kDone, 12},
      {"HTTP status 404", EncodeFrame(kHeaders, kEndHeaders | kEndStream, 1, Hex("8d")), CallResult::State::kFailed, -1},
      {"frame above 16 KiB", Hex("004001 00 00 00000001"), CallResult::State::kFailed, -1},
      {"SETTINGS of 5 bytes", EncodeFrame(kSettings, 0, 0, "12345"), CallResult::State::kFailed, -1},
      {"PING of 3 bytes", EncodeFrame(kPing, 0, 0, "123"), CallResult::State::kFailed, -1},
      {"RST_STREAM", EncodeFrame(kRstStream, 0, 1, Hex("00000002")), CallResult::State::kFailed, -1},
      {"GOAWAY before our stream", EncodeFrame(kGoAway, 0, 0, Hex("00000000 00000000")), CallResult::State::kFailed, -1},
      {"PUSH_PROMISE", EncodeFrame(kPushPromise, kEndHeaders, 1, Hex("00000002 88")), CallResult::State::kFailed, -1},
      {"bad HPACK", EncodeFrame(kHeaders, kEndHeaders, 1, Hex("ff ff ff ff ff ff")), CallResult::State::kFailed, -1},
      {"DATA before HEADERS", EncodeFrame(kData, 0, 1, GrpcFrame("")), CallResult::State::kFailed, -1},
      {"DATA ends the stream", ok + EncodeFrame(kData, kEndStream, 1, GrpcFrame("")), CallResult::State::kFailed, -1},
      {"padding beyond the frame", ok + EncodeFrame(kData, kPadded, 1, Hex("09 00")), CallResult::State::kFailed, -1},
      {"another frame inside a header block",
       EncodeFrame(kHeaders, 0, 1, Hex("88")) + EncodeFrame(kPing, 0, 0, "12345678"), CallResult::State::kFailed, -1},
      {"compressed message",
       ok + EncodeFrame(kData, 0, 1, Hex("01 00000000")) + EncodeFrame(kHeaders, kEndHeaders | kEndStream, 1, Literal("grpc-status", "0")),
       CallResult::State::kFailed, -1},
      {"length that does not match",
       ok + EncodeFrame(kData, 0, 1, Hex("00 00000009 00")) + EncodeFrame(kHeaders, kEndHeaders | kEndStream, 1, Literal("grpc-status", "0")),
       CallResult::State::kFailed, -1},
      {"trailers without grpc-status", ok + EncodeFrame(kHeaders, kEndHeaders | kEndStream, 1, Literal("x", "y")),
       CallResult::State::kFailed, -1},
  };
  for (const auto& c : cases) {
    ClientConnection connection;
    connection.Open();
    connection.StartCall(kQueryStatsPath, "a", "");
    connection.Feed(c.bytes);
    EXPECT_EQ(connection.Result().state, c.state) << c.what << ": " << connection.Result().error;
    if (c.state == CallResult::State::kDone) {
      EXPECT_EQ(connection.Result().grpcStatus, c.grpcStatus) << c.what;
    }
    // Every failure also makes the connection not reusable and gives a non-empty error text.
    if (c.state == CallResult::State::kFailed) {
      EXPECT_FALSE(connection.Reusable()) << c.what;
      EXPECT_FALSE(connection.Result().error.empty()) << c.what;
    }
  }
}

TEST(ClientConnection, AnAnswerAboveTheLimitIsRefusedAsItArrives) {
  // A limit of 1000 bytes. The first 600-byte DATA frame stays under it; the second brings the
  // total to 1200 and fails the call before any trailers arrive.
  ClientConnection c(1000);
  c.Open();
  c.StartCall(kQueryStatsPath, "a", "");
  c.Feed(EncodeFrame(kHeaders, kEndHeaders, 1, Hex("88")));
  const std::string piece(600, 'x');
  c.Feed(EncodeFrame(kData, 0, 1, piece));
  EXPECT_EQ(c.Result().state, CallResult::State::kPending);
  c.Feed(EncodeFrame(kData, 0, 1, piece));
  EXPECT_EQ(c.Result().state, CallResult::State::kFailed);
  EXPECT_EQ(c.Result().error, "answer larger than the limit");
  // Nothing more is read on a connection given up.
  c.Feed(EncodeFrame(kHeaders, kEndHeaders | kEndStream, 1, Literal("grpc-status", "0")));
  EXPECT_EQ(c.Result().state, CallResult::State::kFailed);
}

// The PING frame is 9+8=17 bytes and is whole at index 16. The DATA frame is 9+2=11 bytes and is
// whole at the last byte. Every other single byte must give kNeedMore.
TEST(FrameReader, KeepsPartsUntilAFrameIsWhole) {
  FrameReader reader;
  // Flag 1 on a DATA frame is END_STREAM. The reader only hands the frame on, and the test checks
  // just stream and payload.
  const std::string frames = EncodeFrame(kPing, 0, 0, "abcdefgh") + EncodeFrame(kData, 1, 7, "xy");
  Frame frame;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    reader.Append(frames.substr(i, 1));
    const auto r = reader.Next(frame);
    if (i == 16) {
      ASSERT_EQ(r, FrameReader::Result::kFrame);
      EXPECT_EQ(frame.payload, "abcdefgh");
    } else if (i == frames.size() - 1) {
      ASSERT_EQ(r, FrameReader::Result::kFrame);
      EXPECT_EQ(frame.stream, 7u);
      EXPECT_EQ(frame.payload, "xy");
    } else {
      EXPECT_EQ(r, FrameReader::Result::kNeedMore) << i;
    }
  }
}

}  // namespace
}  // namespace corvane::grpc
