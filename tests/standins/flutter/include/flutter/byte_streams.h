#ifndef CORVANE_FLUTTER_WRAPPER_BYTE_STREAMS_H_
#define CORVANE_FLUTTER_WRAPPER_BYTE_STREAMS_H_

#include <cstddef>
#include <cstdint>

namespace flutter {

// Reads the standard codec's primitives. Reading past the end throws std::out_of_range,
// which the codecs turn into a rejected message.
class ByteStreamReader {
 public:
  ByteStreamReader() = default;
  virtual ~ByteStreamReader() = default;

  virtual uint8_t ReadByte() = 0;
  virtual void ReadBytes(uint8_t* buffer, size_t length) = 0;
  // Skips padding so the next read starts at a multiple of alignment.
  virtual void ReadAlignment(uint8_t alignment) = 0;
  virtual int32_t ReadInt32() = 0;
  virtual int64_t ReadInt64() = 0;
  virtual double ReadDouble() = 0;
};

class ByteStreamWriter {
 public:
  ByteStreamWriter() = default;
  virtual ~ByteStreamWriter() = default;

  virtual void WriteByte(uint8_t byte) = 0;
  virtual void WriteBytes(const uint8_t* bytes, size_t length) = 0;
  // Writes zero padding so the next write starts at a multiple of alignment.
  virtual void WriteAlignment(uint8_t alignment) = 0;
  virtual void WriteInt32(int32_t value) = 0;
  virtual void WriteInt64(int64_t value) = 0;
  virtual void WriteDouble(double value) = 0;
};

}  // namespace flutter

#endif  // CORVANE_FLUTTER_WRAPPER_BYTE_STREAMS_H_
