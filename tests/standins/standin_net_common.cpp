/*
 * Loops over SendSome and RecvSome until the whole buffer has moved, so callers can treat a
 * message as all or nothing.
 */
#include "tests/standins/standin_os.h"

namespace standin {

bool SendAll(Socket s, const char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t n = SendSome(s, data, size);
    // 0 means end of stream or error; what was already moved cannot be taken back, so the caller
    // only learns of failure.
    if (n == 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

// A size of 0 returns true at once without touching the socket.
bool RecvExact(Socket s, char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t n = RecvSome(s, data, size);
    if (n == 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

}  // namespace standin
