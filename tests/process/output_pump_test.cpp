/*
 * Tests PumpXrayOutput and PumpTun2SocksOutput. PumpOnce fills a pipe, closes its write end and
 * runs the pump to end of file on the calling thread while standard error is captured. Xray output
 * is copied raw, with a stream prefix on each piece of at most 4096 bytes. Tun2socks output has
 * its line ends trimmed and also goes to the tunnel log.
 */
#include "core/process/output_pump.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/process/standin_world.h"

namespace corvane {
namespace {

// Runs a pump over a pipe that already holds `data` and is closed for writing.
std::string PumpOnce(void (*pump)(PipeEnd, const std::string&), const std::string& data, const std::string& stream) {
  // The write end is closed before pumping so the pump's read sees end of file instead of blocking
  // on an open pipe.
  PipeEnd r, w;
  EXPECT_TRUE(CreatePipePair(r, w));
  EXPECT_TRUE(w.WriteAll(data.data(), data.size()));
  w.Close();
  ::testing::internal::CaptureStderr();
  pump(std::move(r), stream);
  return ::testing::internal::GetCapturedStderr();
}

TEST(OutputPump, XrayChunksKeepTheirLineEnds) {
  EXPECT_EQ(PumpOnce(PumpXrayOutput, "started\r\nhalf", "stdout"), "[Xray stdout] started\r\nhalf");
  // Printing stops at the embedded zero byte: of the eight bytes only "abc" appears.
  EXPECT_EQ(PumpOnce(PumpXrayOutput, std::string("abc\0def\n", 8), "stderr"), "[Xray stderr] abc");
  // Empty input prints nothing, not even the prefix.
  EXPECT_EQ(PumpOnce(PumpXrayOutput, "", "stdout"), "");
  ::testing::internal::CaptureStderr();
  PumpXrayOutput(PipeEnd(), "stdout");  // no handle: returns at once
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(OutputPump, XrayLongOutputIsSplitIntoPrefixedPiecesOfAtMost4096) {
  PipeEnd r, w;
  ASSERT_TRUE(CreatePipePair(r, w));
  std::string data;
  for (int i = 0; i < 3000; ++i) data += static_cast<char>('a' + i % 26);
  // 9000 bytes cannot fit in one 4096-byte piece; at best they come as 4096 + 4096 + 808, so at
  // least three pieces.
  data = data + data + data;  // 9000 bytes, more than one read
  // The writer gets its own thread because 9000 bytes may exceed the pipe's buffer, and writing
  // everything before pumping could then block.
  std::thread writer([&] {
    w.WriteAll(data.data(), data.size());
    w.Close();
  });
  ::testing::internal::CaptureStderr();
  PumpXrayOutput(std::move(r), "stdout");
  writer.join();
  const std::string out = ::testing::internal::GetCapturedStderr();
  const std::string prefix = "[Xray stdout] ";
  std::string joined;
  int pieces = 0;
  // Walks the output piece by piece: each piece starts with the prefix and its text runs to the
  // next prefix. The data holds only lowercase letters, so a prefix cannot appear inside it, and
  // the joined texts must equal the data.
  for (std::size_t at = 0; at < out.size();) {
    ASSERT_EQ(out.compare(at, prefix.size(), prefix), 0) << "piece " << pieces;
    at += prefix.size();
    std::size_t next = out.find(prefix, at);
    if (next == std::string::npos) next = out.size();
    EXPECT_LE(next - at, 4096u);
    joined += out.substr(at, next - at);
    at = next;
    ++pieces;
  }
  EXPECT_EQ(joined, data);
  EXPECT_GE(pieces, 3);
}

TEST(OutputPump, Tun2SocksTrimsLineEndsAndLogs) {
  testing::StandinWorld world;  // private tunnel log on the stand-in target
  const std::string tag = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  struct Case {
    std::string data;
    std::string err;  // expected standard error; the log line follows from it
  };
  // Trailing "\r\n\n" is trimmed and one "\n" added; an inner break is kept; only line ends print
  // nothing; a zero byte cuts off the rest.
  const Case cases[] = {
      {"ready " + tag + "\r\n\n", "[Tun2Socks stderr] ready " + tag + "\n"},
      {"a " + tag + "\nb\n", "[Tun2Socks stderr] a " + tag + "\nb\n"},
      {"\r\n\r\n", ""},
      {std::string("z") + tag + std::string("\0rest\n", 6), "[Tun2Socks stderr] z" + tag + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(PumpOnce(PumpTun2SocksOutput, c.data, "stderr"), c.err);
  EXPECT_TRUE(testing::TunnelLogHasLine("[tun2socks stderr] ready " + tag));
  EXPECT_TRUE(testing::TunnelLogHasLine("[tun2socks stderr] z" + tag));
  // A chunk with inner line breaks is one log entry whose text spans lines.
  bool multi = false;
  // The "a" chunk is one entry spanning lines, so it is found by substring rather than by an exact
  // line match.
  for (const auto& line : testing::TunnelLogLines()) multi |= line.size() > 2 && line.find("[tun2socks stderr] a " + tag) != std::string::npos;
  EXPECT_TRUE(multi);
}

}  // namespace
}  // namespace corvane
