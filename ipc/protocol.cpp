/*
 * Builds and reads the bytes of the control protocol without doing any I/O. Numbers travel
 * little-endian through EncodeU32 and DecodeU32, which also give EncodeRequest and EncodeFrame
 * their length prefixes. The start payload carries a one-character flag line ahead of the
 * configuration. ComposeStatusLine writes the space-separated key=value line that
 * ParseStatusResponse reads back, and IsRefusal recognises "ERR:" answers.
 */
#include "ipc/protocol.h"

#include <charconv>

namespace corvane::ipc {

const char* CommandName(std::uint32_t code) {
  switch (code) {
    case static_cast<std::uint32_t>(Command::Ping): return "ping";
    case static_cast<std::uint32_t>(Command::Start): return "start";
    case static_cast<std::uint32_t>(Command::Stop): return "stop";
    case static_cast<std::uint32_t>(Command::Status): return "status";
    default: return "unknown";
  }
}

std::string EncodeU32(std::uint32_t value) {
  std::string out(4, '\0');
  // Lowest byte first: 0x01020304 becomes the bytes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFFu);
  return out;
}

std::uint32_t DecodeU32(const unsigned char bytes[4]) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

std::string EncodeRequest(std::uint32_t command, const std::string& payload) {
  // Example: command 4 with an empty payload is the eight bytes 04 00 00 00 00 00 00 00.
  return EncodeU32(command) + EncodeU32(static_cast<std::uint32_t>(payload.size())) + payload;
}

std::string EncodeFrame(const std::string& text) {
  return EncodeU32(static_cast<std::uint32_t>(text.size())) + text;
}

std::string BuildStartPayload(const std::string& config, bool proxyOnly) {
  std::string payload;
  payload.reserve(config.size() + 2);
  // Example: config "{}" with proxyOnly true gives "1\n{}", which SplitStartPayload turns back
  // into true and "{}".
  payload += proxyOnly ? '1' : '0';
  payload += '\n';
  payload += config;
  return payload;
}

StartRequest SplitStartPayload(const std::string& payload) {
  StartRequest request;
  request.proxyOnly = !payload.empty() && payload[0] == '1';
  // Offset 2 skips the flag and the line feed without checking the second byte; a payload of two
  // bytes or fewer leaves config empty.
  if (payload.size() > 2) request.config = payload.substr(2);
  return request;
}

std::string ComposeStatusLine(const StatusPayload& status) {
  // Example: running, no tunnel, up 10, down 20, socks 1080 gives "OK running=1 tunnel=0 up=10
  // down=20 socks=1080".
  return "OK running=" + std::string(status.running ? "1" : "0") + " tunnel=" + (status.tunnel ? "1" : "0") +
         " up=" + std::to_string(status.up) + " down=" + std::to_string(status.down) +
         (status.socks != 0 ? " socks=" + std::to_string(status.socks) : std::string());
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A leading base-10 signed 64-bit number; what follows it is ignored.
bool ReadLeadingInt64(const std::string& text, std::int64_t& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars rejects a leading '+', so one is stripped here: "+5" reads 5, while "+" and "+-5"
  // fail.
  if (first != last && *first == '+') {  // a strtoll-style reader accepts one plus sign
    ++first;
    if (first == last || *first < '0' || *first > '9') return false;
  }
  const auto result = std::from_chars(first, last, value, 10);
  // Leading whitespace and values beyond the int64 range fail; "12abc" reads 12.
  return result.ec == std::errc();
}

}  // namespace

bool ParseStatusResponse(const std::string& response, StatusPayload* payload, std::string* error) {
  if (response.size() < 2 || response.compare(0, 2, "OK") != 0) {
    if (error) *error = response;
    return false;
  }
  StatusPayload parsed;
  size_t pos = 2;
  // The prefix need not be followed by a space: "OKrunning=1" still yields the token "running=1".
  while (pos < response.size()) {
    while (pos < response.size() && IsSpace(response[pos])) ++pos;
    size_t end = pos;
    while (end < response.size() && !IsSpace(response[end])) ++end;
    if (end == pos) break;
    const std::string token = response.substr(pos, end - pos);
    pos = end;
    const size_t eq = token.find('=');
    // Tokens without '=' and unknown keys are skipped; a repeated key overwrites its earlier
    // value.
    if (eq == std::string::npos) continue;
    const std::string key = token.substr(0, eq);
    const std::string value = token.substr(eq + 1);
    if (key == "running") {
      // Any value other than exactly "1" reads as false.
      parsed.running = value == "1";
    } else if (key == "tunnel") {
      parsed.tunnel = value == "1";
    } else if (key == "up" || key == "down") {
      std::int64_t number = 0;
      if (!ReadLeadingInt64(value, number)) {
        if (error) *error = response;
        return false;
      }
      (key == "up" ? parsed.up : parsed.down) = number;
    } else if (key == "socks") {
      std::int64_t number = 0;
      // Only plain digits count, so "+80" and "80x" read 0 even though ReadLeadingInt64 would take
      // them; "0" and "70000" also read 0.
      const bool port = value.find_first_not_of("0123456789") == std::string::npos &&
                        ReadLeadingInt64(value, number) && number >= 1 && number <= 65535;
      parsed.socks = port ? static_cast<std::uint16_t>(number) : 0;
    }
  }
  // Keys the response leaves out keep their defaults of false and 0.
  if (payload) *payload = parsed;
  return true;
}

bool IsRefusal(const std::string& response, std::string* message) {
  // "ERR:" alone is still a refusal, with an empty message.
  if (response.size() < 4 || response.compare(0, 4, "ERR:") != 0) return false;
  if (message) *message = response.substr(4);
  return true;
}

}  // namespace corvane::ipc
