/*
 * Tests the length-prefixed frame reader and writer against an in-memory stream. The stream hands
 * back at most a set number of bytes per read and can be told to fail its reads or writes.
 * ReadFrame must accept a body of up to kMaxFrameBytes and refuse a longer length after taking
 * only the 4-byte prefix. A zero length reads as empty text, and any failure leaves the output
 * string as it was. ReadExact and WriteAll must loop over short transfers, and an encoded request
 * must read back as its code followed by its payload frame.
 */
#include <gtest/gtest.h>

#include "ipc/framing.h"
#include "ipc/protocol.h"
#include "tests/support/memory_stream.h"

namespace corvane::ipc {
namespace {

using corvane::testing::MemoryStream;

TEST(ReadFrame, LargestFrameIsRead) {
  const std::string body(kMaxFrameBytes, 'x');
  // After the read, readPos equal to the input size shows that the prefix and the whole body were
  // consumed.
  MemoryStream stream(EncodeFrame(body), 1 << 20);
  std::string text;
  ASSERT_TRUE(ReadFrame(stream, text));
  EXPECT_EQ(text.size(), kMaxFrameBytes);
  EXPECT_EQ(stream.readPos, stream.input.size());
}

TEST(ReadFrame, OneByteTooLongIsRefusedWithoutReadingFurther) {
  // The prefix claims kMaxFrameBytes + 1. The reader must stop after those 4 bytes, so readPos is
  // 4 and the trailing text stays unread.
  MemoryStream stream(EncodeU32(kMaxFrameBytes + 1) + "body bytes that must stay unread");
  std::string text = "before";
  EXPECT_FALSE(ReadFrame(stream, text));
  EXPECT_EQ(stream.readPos, 4u);
  EXPECT_EQ(text, "before");
}

TEST(ReadFrame, ZeroLengthIsEmptyText) {
  MemoryStream stream(EncodeU32(0) + "next");
  std::string text = "before";
  ASSERT_TRUE(ReadFrame(stream, text));
  EXPECT_EQ(text, "");
  EXPECT_EQ(stream.readPos, 4u);
}

TEST(ReadFrame, EarlyEndLeavesTextUnchanged) {
  // There are two early ends: three of the four length bytes, and a length of 10 followed by only
  // the five bytes of "short".
  for (const std::string& input : {std::string("\x05\0\0", 3), EncodeU32(10) + "short"}) {
    MemoryStream stream(input);
    std::string text = "before";
    EXPECT_FALSE(ReadFrame(stream, text));
    EXPECT_EQ(text, "before");
  }
}

TEST(ReadFrame, FailedReadFails) {
  MemoryStream stream(EncodeFrame("abc"));
  stream.failReads = true;
  std::string text = "before";
  EXPECT_FALSE(ReadFrame(stream, text));
  EXPECT_EQ(text, "before");
}

TEST(ReadExact, CollectsShortReads) {
  MemoryStream stream("abcdefghij", 3);
  char buffer[10];
  ASSERT_TRUE(ReadExact(stream, buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer, 10), "abcdefghij");
  // Ten bytes at three per read come as reads of 3, 3, 3 and 1, which is four calls.
  EXPECT_EQ(stream.readCalls, 4u);
  EXPECT_FALSE(ReadExact(stream, buffer, 1));  // end of input = peer closed
}

TEST(WriteAll, WritesEverythingInChunksOrFails) {
  MemoryStream stream("", 3);
  // The request is 4 code bytes, 4 length bytes and the 4-byte payload "0\n{}", 12 bytes in all,
  // and output must hold every one of them.
  const std::string data = EncodeRequest(2, BuildStartPayload("{}", false));
  ASSERT_TRUE(WriteAll(stream, data.data(), data.size()));
  EXPECT_EQ(stream.output, data);

  MemoryStream broken;
  broken.failWrites = true;
  EXPECT_FALSE(WriteAll(broken, data.data(), data.size()));
}

TEST(Frames, RequestRoundTripThroughTheReader) {
  const std::string payload = BuildStartPayload(std::string(100000, 'c'), true);
  // A 100000-byte config read in 4096-byte pieces makes ReadFrame gather one body over many short
  // reads.
  MemoryStream stream(EncodeRequest(static_cast<std::uint32_t>(Command::Start), payload), 4096);
  std::uint32_t code = 0;
  std::string read;
  ASSERT_TRUE(ReadU32(stream, code));
  ASSERT_TRUE(ReadFrame(stream, read));
  // Command::Start travels as code 2.
  EXPECT_EQ(code, 2u);
  EXPECT_EQ(read, payload);
}

}  // namespace
}  // namespace corvane::ipc
