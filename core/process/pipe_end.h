#pragma once
// One owned end of an anonymous pipe (a HANDLE on Windows, a descriptor elsewhere).
#include <cstddef>
#include <cstdint>

namespace corvane {

class PipeEnd {
 public:
  static constexpr std::intptr_t kNone = -1;

  PipeEnd() noexcept = default;
  explicit PipeEnd(std::intptr_t raw) noexcept : raw_(raw) {}
  ~PipeEnd() { Close(); }
  PipeEnd(PipeEnd&& other) noexcept : raw_(other.release()) {}
  PipeEnd& operator=(PipeEnd&& other) noexcept {
    if (this != &other) {
      Close();
      raw_ = other.release();
    }
    return *this;
  }
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  // False for none, and for the null handle on Windows.
  bool valid() const noexcept;
  std::intptr_t get() const noexcept { return raw_; }
  std::intptr_t release() noexcept {
    const std::intptr_t raw = raw_;
    raw_ = kNone;
    return raw;
  }

  // Up to `size` bytes; 0 at end of file or when the read fails.
  std::size_t Read(char* buffer, std::size_t size);
  // Bytes waiting to be read without blocking; 0 also when that cannot be asked.
  std::size_t Available() const;
  enum class State { kData, kEmpty, kClosed };
  // Without blocking: data waiting (its size in `waiting`), nothing yet, or end of file
  // (every write end closed; also when the pipe cannot be asked).
  State Poll(std::size_t& waiting) const;
  // Writes every byte; false when a write fails.
  bool WriteAll(const char* data, std::size_t size);
  void Close() noexcept;

 private:
  std::intptr_t raw_ = kNone;
};

// A pipe whose two ends are not inherited by children.
bool CreatePipePair(PipeEnd& readEnd, PipeEnd& writeEnd);

}  // namespace corvane
