#pragma once
// The control protocol of "\\.\pipe\CorvaneTunnel": command codes, payloads, the status
// line and its parser. Pure functions over bytes; no I/O here.
#include <cstdint>
#include <string>

namespace corvane::ipc {

inline constexpr std::uint32_t kMaxFrameBytes = 16777216;  // 0x1000000, inclusive

enum class Command : std::uint32_t {
  Ping = 1,
  Start = 2,
  Stop = 3,
  Status = 4,
};

struct StatusPayload {
  bool running = false;
  bool tunnel = false;
  std::int64_t up = 0;
  std::int64_t down = 0;
  // The port a proxy session's Xray listens on while it runs; 0 otherwise (and from a
  // server that does not send it).
  std::uint16_t socks = 0;
};

// "ping", "start", "stop", "status", or "unknown" for any other code.
const char* CommandName(std::uint32_t code);

// Little-endian 32-bit numbers as they go over the wire.
std::string EncodeU32(std::uint32_t value);
std::uint32_t DecodeU32(const unsigned char bytes[4]);

// The whole request: code, payload length (low 32 bits), payload.
std::string EncodeRequest(std::uint32_t command, const std::string& payload);
// One frame: length, bytes.
std::string EncodeFrame(const std::string& text);

// "1" or "0", a line feed, then the configuration byte for byte.
std::string BuildStartPayload(const std::string& config, bool proxyOnly);

struct StartRequest {
  bool proxyOnly = false;
  std::string config;
};
// The server's reading: proxy-only only for a first byte "1"; config from offset 2 on.
StartRequest SplitStartPayload(const std::string& payload);

// "OK running=R tunnel=T up=U down=D", then " socks=P" when socks is not 0 (a parser that
// does not know the key skips it).
std::string ComposeStatusLine(const StatusPayload& status);

// Reads a status response. False (with the whole response as the error text, payload
// untouched) when it is not "OK"-prefixed or an "up"/"down" value is not a 64-bit number.
// A "socks" value that is not a port from 1 to 65535 reads as 0.
bool ParseStatusResponse(const std::string& response, StatusPayload* payload, std::string* error);

// True for a refusal ("ERR:" + message); the message is stored when asked for.
bool IsRefusal(const std::string& response, std::string* message);

}  // namespace corvane::ipc
