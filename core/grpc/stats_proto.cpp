/*
 * Encodes and decodes, by hand in protobuf wire format, the messages of a statistics query. A
 * request holds a name pattern (field 1) and a reset flag (field 2); a response holds repeated
 * stat messages (field 1), each with a name (field 1) and a value (field 2). The decoders skip
 * unknown fields of the four standard wire types and reject field number 0. GrpcFrame adds the
 * gRPC length prefix to an encoded message.
 */
#include "core/grpc/stats_proto.h"

namespace corvane::grpc {

namespace {

enum WireType : std::uint64_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

// A length-delimited field: a varint length, checked against the remaining bytes before the view
// is taken.
bool ReadLength(std::string_view in, std::size_t& pos, std::string_view& field) {
  std::uint64_t length = 0;
  if (!ReadVarint(in, pos, length) || length > in.size() - pos) return false;
  field = in.substr(pos, static_cast<std::size_t>(length));
  pos += static_cast<std::size_t>(length);
  return true;
}

bool Skip(std::string_view in, std::size_t& pos, std::uint64_t wire) {
  std::uint64_t ignored = 0;
  std::string_view field;
  switch (wire) {
    case kVarint:
      return ReadVarint(in, pos, ignored);
    case kFixed64:
      // in.size() - pos cannot wrap here, because the key's ReadVarint only moves pos within `in`.
      if (in.size() - pos < 8) return false;
      pos += 8;
      return true;
    case kLength:
      return ReadLength(in, pos, field);
    case kFixed32:
      if (in.size() - pos < 4) return false;
      pos += 4;
      return true;
    default:  // groups are gone from proto3; anything else is no message
      return false;
  }
}

// Example: field 1 with wire type 2 is the byte 0x0a, and field 2 with wire type 0 is 0x10.
void AppendKey(std::string& out, std::uint64_t field, std::uint64_t wire) { AppendVarint(out, field << 3 | wire); }

void AppendBytes(std::string& out, std::uint64_t field, std::string_view bytes) {
  AppendKey(out, field, kLength);
  AppendVarint(out, bytes.size());
  out.append(bytes);
}

// A repeated field keeps the last value seen. A negative value arrives as a ten-byte varint, and
// the cast turns it back into the signed number.
bool DecodeStat(std::string_view in, std::string& name, std::int64_t& value) {
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::uint64_t key = 0;
    if (!ReadVarint(in, pos, key)) return false;
    const std::uint64_t field = key >> 3;
    const std::uint64_t wire = key & 7;
    if (field == 1 && wire == kLength) {
      std::string_view text;
      if (!ReadLength(in, pos, text)) return false;
      name.assign(text);
    } else if (field == 2 && wire == kVarint) {
      std::uint64_t raw = 0;
      if (!ReadVarint(in, pos, raw)) return false;
      value = static_cast<std::int64_t>(raw);
    } else if (field == 0 || !Skip(in, pos, wire)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Seven bits per byte, low bits first; ten bytes cover all 64 bits.
bool ReadVarint(std::string_view in, std::size_t& pos, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= in.size()) return false;
    const auto b = static_cast<std::uint8_t>(in[pos++]);
    // The tenth byte holds only the 64th bit.
    if (i == 9 && b > 1) return false;
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

void AppendVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Example: pattern "a" with reset set encodes as 0a 01 61 10 01.
std::string EncodeQueryStatsRequest(std::string_view pattern, bool reset) {
  std::string out;
  // proto3 leaves default values out: the empty pattern and reset=false are no bytes at all.
  if (!pattern.empty()) AppendBytes(out, 1, pattern);
  if (reset) {
    AppendKey(out, 2, kVarint);
    AppendVarint(out, 1);
  }
  return out;
}

bool DecodeQueryStatsRequest(std::string_view in, std::string& pattern, bool& reset) {
  pattern.clear();
  reset = false;
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::uint64_t key = 0;
    if (!ReadVarint(in, pos, key)) return false;
    if (key >> 3 == 1 && (key & 7) == kLength) {
      std::string_view text;
      if (!ReadLength(in, pos, text)) return false;
      pattern.assign(text);
    } else if (key >> 3 == 2 && (key & 7) == kVarint) {
      std::uint64_t raw = 0;
      if (!ReadVarint(in, pos, raw)) return false;
      reset = raw != 0;
    } else if (key >> 3 == 0 || !Skip(in, pos, key & 7)) {
      return false;
    }
  }
  return true;
}

// Each stat is decoded into a cleared name, so a stat without a name is stored under the empty
// key, and a repeated name overwrites the earlier value. Counters already in the map stay, and so
// do those added before a failure.
bool DecodeQueryStatsResponse(std::string_view in, std::map<std::string, std::int64_t>& counters) {
  std::size_t pos = 0;
  std::string name;
  while (pos < in.size()) {
    std::uint64_t key = 0;
    if (!ReadVarint(in, pos, key)) return false;
    if (key >> 3 == 1 && (key & 7) == kLength) {
      std::string_view stat;
      if (!ReadLength(in, pos, stat)) return false;
      name.clear();
      std::int64_t value = 0;
      if (!DecodeStat(stat, name, value)) return false;
      counters[name] = value;
    } else if (key >> 3 == 0 || !Skip(in, pos, key & 7)) {
      return false;
    }
  }
  return true;
}

std::string EncodeQueryStatsResponse(const std::map<std::string, std::int64_t>& counters) {
  std::string out;
  std::string stat;
  for (const auto& [name, value] : counters) {
    stat.clear();
    // Every counter is written even when its stat message is empty (empty name and zero value), as
    // a field-1 entry of length 0. That entry decodes back to the empty name with value 0.
    if (!name.empty()) AppendBytes(stat, 1, name);
    if (value != 0) {
      AppendKey(stat, 2, kVarint);
      // The cast keeps the two's-complement bits, so a negative value takes ten bytes.
      AppendVarint(stat, static_cast<std::uint64_t>(value));
    }
    AppendBytes(out, 1, stat);
  }
  return out;
}

// gRPC length-prefixed message: a zero compressed-flag byte, then the length as four big-endian
// bytes. For example, a 3-byte message gets 00 00 00 00 03 in front.
std::string GrpcFrame(std::string_view message) {
  std::string out;
  out.reserve(5 + message.size());
  out.push_back('\0');
  const std::size_t n = message.size();
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(message);
  return out;
}

}  // namespace corvane::grpc
