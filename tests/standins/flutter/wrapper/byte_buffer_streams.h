/*
 * Provides in-memory byte streams for the standard codec: a reader over a borrowed buffer that
 * throws std::out_of_range rather than read past its end, and a writer that appends to a
 * caller-owned vector. Both handle numbers byte by byte in little-endian order, so the bytes do
 * not depend on the host's byte order. Both measure alignment from the buffer's start, which keeps
 * padding on write and read in step.
 */
#ifndef CORVANE_FLUTTER_WRAPPER_BYTE_BUFFER_STREAMS_H_
#define CORVANE_FLUTTER_WRAPPER_BYTE_BUFFER_STREAMS_H_

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "flutter/byte_streams.h"

namespace flutter {

// Reads a message held in memory; never reads past its end.
class ByteBufferStreamReader : public ByteStreamReader {
 public:
  // bytes is borrowed, not copied, and must stay valid while the reader is used.
  ByteBufferStreamReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

  uint8_t ReadByte() override {
    Require(1);
    return bytes_[position_++];
  }
  void ReadBytes(uint8_t* buffer, size_t length) override {
    Require(length);
    if (length > 0) {
      std::memcpy(buffer, bytes_ + position_, length);
    }
    position_ += length;
  }
  void ReadAlignment(uint8_t alignment) override {
    // Example: at position 5 with alignment 8, remainder is 5, so three padding bytes are skipped
    // to reach 8.
    const size_t remainder = position_ % alignment;
    if (remainder != 0) {
      Require(alignment - remainder);
      position_ += alignment - remainder;
    }
  }
  int32_t ReadInt32() override { return static_cast<int32_t>(ReadLittleEndian(4)); }
  int64_t ReadInt64() override { return static_cast<int64_t>(ReadLittleEndian(8)); }
  double ReadDouble() override {
    const uint64_t bits = ReadLittleEndian(8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  bool AtEnd() const { return position_ == size_; }

 private:
  void Require(size_t length) const {
    // Compared as a subtraction because position_ never passes size_, so a huge length cannot wrap
    // around into a false pass.
    if (length > size_ - position_) {
      throw std::out_of_range("message ends early");
    }
  }
  uint64_t ReadLittleEndian(int count) {
    Require(static_cast<size_t>(count));
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
      // Byte i fills bits 8*i upward: the bytes 01 02 00 00 give 0x201, which is 513.
      value |= static_cast<uint64_t>(bytes_[position_ + static_cast<size_t>(i)]) << (8 * i);
    }
    position_ += static_cast<size_t>(count);
    return value;
  }

  const uint8_t* bytes_;
  size_t size_;
  size_t position_ = 0;
};

// Appends to a byte vector; alignment is relative to the vector's start.
class ByteBufferStreamWriter : public ByteStreamWriter {
 public:
  explicit ByteBufferStreamWriter(std::vector<uint8_t>* buffer) : buffer_(buffer) {}

  void WriteByte(uint8_t byte) override { buffer_->push_back(byte); }
  void WriteBytes(const uint8_t* bytes, size_t length) override {
    buffer_->insert(buffer_->end(), bytes, bytes + length);
  }
  void WriteAlignment(uint8_t alignment) override {
    while (buffer_->size() % alignment != 0) {
      buffer_->push_back(0);
    }
  }
  void WriteInt32(int32_t value) override { WriteLittleEndian(static_cast<uint32_t>(value), 4); }
  void WriteInt64(int64_t value) override { WriteLittleEndian(static_cast<uint64_t>(value), 8); }
  void WriteDouble(double value) override {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    WriteLittleEndian(bits, 8);
  }

 private:
  void WriteLittleEndian(uint64_t value, int count) {
    for (int i = 0; i < count; ++i) {
      buffer_->push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
  }

  std::vector<uint8_t>* buffer_;
};

}  // namespace flutter

#endif  // CORVANE_FLUTTER_WRAPPER_BYTE_BUFFER_STREAMS_H_
