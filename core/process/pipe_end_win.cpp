/*
 * Implements PipeEnd over Windows pipe handles, carrying the intptr_t value as a HANDLE. Poll
 * never blocks because PeekNamedPipe only reports the byte count. Data still buffered after every
 * writer closes is reported before kClosed.
 */
#include <windows.h>

#include "core/process/pipe_end.h"

namespace corvane {

namespace {
HANDLE H(std::intptr_t raw) { return reinterpret_cast<HANDLE>(raw); }
}  // namespace

// Both the null handle and INVALID_HANDLE_VALUE (kNone) mean no pipe.
bool PipeEnd::valid() const noexcept { return raw_ != kNone && raw_ != 0; }

std::size_t PipeEnd::Read(char* buffer, std::size_t size) {
  if (!valid()) return 0;
  DWORD got = 0;
  // ReadFile takes a DWORD count, so larger buffers are read at most 0x7FFFFFFF bytes at a time. A
  // failed ReadFile, including the broken pipe at end of file, yields 0.
  const DWORD want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
  if (!::ReadFile(H(raw_), buffer, want, &got, nullptr)) return 0;
  return got;
}

std::size_t PipeEnd::Available() const {
  DWORD waiting = 0;
  if (!valid() || !::PeekNamedPipe(H(raw_), nullptr, 0, nullptr, &waiting, nullptr)) return 0;
  return waiting;
}

PipeEnd::State PipeEnd::Poll(std::size_t& waiting) const {
  waiting = 0;
  DWORD available = 0;
  // Fails with ERROR_BROKEN_PIPE once every write end is closed and the data is read.
  if (!valid() || !::PeekNamedPipe(H(raw_), nullptr, 0, nullptr, &available, nullptr)) return State::kClosed;
  waiting = available;
  return available > 0 ? State::kData : State::kEmpty;
}

bool PipeEnd::WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    DWORD put = 0;
    const DWORD want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
    // A zero-byte write counts as a failure, so the loop cannot spin without progress.
    if (!::WriteFile(H(raw_), data, want, &put, nullptr) || put == 0) return false;
    data += put;
    size -= put;
  }
  return true;
}

void PipeEnd::Close() noexcept {
  if (valid()) ::CloseHandle(H(raw_));
  raw_ = kNone;
}

bool CreatePipePair(PipeEnd& readEnd, PipeEnd& writeEnd) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  // Null security attributes make both handles non-inheritable, and the pipe gets the default
  // buffer size.
  if (!::CreatePipe(&r, &w, nullptr, 0)) return false;
  readEnd = PipeEnd(reinterpret_cast<std::intptr_t>(r));
  writeEnd = PipeEnd(reinterpret_cast<std::intptr_t>(w));
  return true;
}

}  // namespace corvane
