#pragma once
// A ByteStream over memory: reads come from `input` in chunks of at most `chunk` bytes,
// writes go to `output`; either side can be made to fail.
#include <algorithm>
#include <cstring>
#include <string>

#include "ipc/framing.h"

namespace corvane::testing {

class MemoryStream : public ipc::ByteStream {
 public:
  explicit MemoryStream(std::string in = {}, std::size_t chunk = 7) : input(std::move(in)), chunk_(chunk) {}

  bool ReadSome(void* buffer, std::size_t count, std::size_t& got) override {
    ++readCalls;
    got = 0;
    if (failReads) return false;
    got = std::min({count, chunk_, input.size() - readPos});
    std::memcpy(buffer, input.data() + readPos, got);
    readPos += got;
    return true;
  }

  bool WriteSome(const void* buffer, std::size_t count, std::size_t& written) override {
    written = 0;
    if (failWrites) return false;
    written = std::min(count, chunk_);
    output.append(static_cast<const char*>(buffer), written);
    return true;
  }

  std::string input;
  std::size_t readPos = 0;
  std::size_t readCalls = 0;
  std::string output;
  bool failReads = false;
  bool failWrites = false;

 private:
  std::size_t chunk_;
};

}  // namespace corvane::testing
