// The standard message format: one type byte per value, sizes in 1, 3 or 5 bytes, numbers
// little-endian, typed lists and doubles aligned to their element size from the message start.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "flutter/standard_codec_serializer.h"

namespace flutter {
namespace {

// Type bytes of the format; kLargeInt and any byte not listed here reach the throw at the end of
// ReadValueOfType.
enum class Type : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInt = 5,
  kFloat64 = 6,
  kString = 7,
  kUInt8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

// Nested lists and maps are read recursively; hostile input must not exhaust the stack.
constexpr int kMaxNesting = 256;
// Per thread, so decodes running on different threads each get the full nesting allowance.
thread_local int g_read_depth = 0;

// Counts how deep ReadValue has recursed; one guard is made per ReadValue call and undone when
// that call returns or throws.
class DepthGuard {
 public:
  DepthGuard() {
    if (++g_read_depth > kMaxNesting) {
      // Undone here because the destructor of an object whose constructor threw never runs.
      --g_read_depth;
      throw std::invalid_argument("values nested too deeply");
    }
  }
  ~DepthGuard() { --g_read_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

void WriteType(Type type, ByteStreamWriter* stream) {
  stream->WriteByte(static_cast<uint8_t>(type));
}

// Typed lists grow as their bytes arrive, so an absurd count fails on the missing bytes
// instead of on one huge allocation.
template <typename T>
std::vector<T> ReadTypedList(size_t count, ByteStreamReader* stream) {
  // Example: a count of 10000 is read as 4096, 4096 and 1808 elements, so a stream that ends early
  // throws after at most one chunk more than it holds.
  constexpr size_t kChunk = 4096;
  std::vector<T> values;
  while (values.size() < count) {
    const size_t take = std::min(kChunk, count - values.size());
    const size_t old_size = values.size();
    values.resize(old_size + take);
    // Copies raw bytes straight into the elements, so it suits only types whose memory layout
    // matches the wire, such as the uint8_t lists it is used for here.
    stream->ReadBytes(reinterpret_cast<uint8_t*>(values.data() + old_size), take * sizeof(T));
  }
  return values;
}

template <typename T>
void WriteTypedList(const std::vector<T>& values, ByteStreamWriter* stream) {
  // Skipped when empty because data() of an empty vector may be null.
  if (!values.empty()) {
    stream->WriteBytes(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(T));
  }
}

// Every value takes at least one byte, so a count beyond what is left is caught early by the
// reads failing; lists are filled one element at a time for the same reason.
EncodableList ReadList(const StandardCodecSerializer& serializer, size_t count,
                       ByteStreamReader* stream) {
  EncodableList list;
  // Reserve is capped at 1024 so a forged count cannot request a huge block before any element has
  // been read.
  list.reserve(std::min<size_t>(count, 1024));
  for (size_t i = 0; i < count; ++i) {
    list.push_back(serializer.ReadValue(stream));
  }
  return list;
}

}  // namespace

StandardCodecSerializer::StandardCodecSerializer() = default;
StandardCodecSerializer::~StandardCodecSerializer() = default;

const StandardCodecSerializer& StandardCodecSerializer::GetInstance() {
  static const StandardCodecSerializer instance;
  return instance;
}

// The guard spans the whole read, so each nested list or map level adds one to the depth, and
// level 257 throws.
EncodableValue StandardCodecSerializer::ReadValue(ByteStreamReader* stream) const {
  DepthGuard guard;
  const uint8_t type = stream->ReadByte();
  return ReadValueOfType(type, stream);
}

// A subclass can override this to handle its own type bytes and defer to it for the standard ones;
// on entry the stream sits just after the type byte.
EncodableValue StandardCodecSerializer::ReadValueOfType(uint8_t type,
                                                        ByteStreamReader* stream) const {
  switch (static_cast<Type>(type)) {
    case Type::kNull:
      return EncodableValue();
    case Type::kTrue:
      return EncodableValue(true);
    case Type::kFalse:
      return EncodableValue(false);
    case Type::kInt32:
      return EncodableValue(stream->ReadInt32());
    case Type::kInt64:
      return EncodableValue(stream->ReadInt64());
    case Type::kFloat64:
      // Doubles are aligned to 8 bytes from the message start, matching the padding WriteValue
      // adds before them.
      stream->ReadAlignment(8);
      return EncodableValue(stream->ReadDouble());
    case Type::kString: {
      const size_t size = ReadSize(stream);
      std::vector<uint8_t> bytes = ReadTypedList<uint8_t>(size, stream);
      // The bytes are taken as they stand, with no check that they form UTF-8.
      return EncodableValue(std::string(bytes.begin(), bytes.end()));
    }
    case Type::kUInt8List: {
      const size_t count = ReadSize(stream);
      return EncodableValue(ReadTypedList<uint8_t>(count, stream));
    }
    case Type::kInt32List: {
      const size_t count = ReadSize(stream);
      // Alignment comes after the size, so any padding sits between the size bytes and the first
      // element.
      stream->ReadAlignment(4);
      std::vector<int32_t> values;
      values.reserve(std::min<size_t>(count, 1024));
      for (size_t i = 0; i < count; ++i) {
        values.push_back(stream->ReadInt32());
      }
      return EncodableValue(std::move(values));
    }
    case Type::kInt64List: {
      const size_t count = ReadSize(stream);
      stream->ReadAlignment(8);
      std::vector<int64_t> values;
      values.reserve(std::min<size_t>(count, 1024));
      for (size_t i = 0; i < count; ++i) {
        values.push_back(stream->ReadInt64());
      }
      return EncodableValue(std::move(values));
    }
    case Type::kFloat64List: {
      const size_t count = ReadSize(stream);
      stream->ReadAlignment(8);
      std::vector<double> values;
      values.reserve(std::min<size_t>(count, 1024));
      for (size_t i = 0; i < count; ++i) {
        values.push_back(stream->ReadDouble());
      }
      return EncodableValue(std::move(values));
    }
    case Type::kFloat32List: {
      const size_t count = ReadSize(stream);
      stream->ReadAlignment(4);
      std::vector<float> values;
      values.reserve(std::min<size_t>(count, 1024));
      for (size_t i = 0; i < count; ++i) {
        // Floats travel as their raw 32-bit pattern through ReadInt32, so the value's bits come
        // back exactly.
        const uint32_t bits = static_cast<uint32_t>(stream->ReadInt32());
        float value;
        std::memcpy(&value, &bits, sizeof value);
        values.push_back(value);
      }
      return EncodableValue(std::move(values));
    }
    case Type::kList: {
      const size_t count = ReadSize(stream);
      return EncodableValue(ReadList(*this, count, stream));
    }
    case Type::kMap: {
      const size_t count = ReadSize(stream);
      EncodableMap map;
      // Keys and values alternate; with a repeated key the first value stays, since emplace does
      // not replace an existing entry.
      for (size_t i = 0; i < count; ++i) {
        EncodableValue key = ReadValue(stream);
        EncodableValue value = ReadValue(stream);
        map.emplace(std::move(key), std::move(value));
      }
      return EncodableValue(std::move(map));
    }
    // Large integers are not decoded and fall through to the unknown-type error below.
    case Type::kLargeInt:
      break;
  }
  throw std::invalid_argument("unknown type byte " + std::to_string(type));
}

size_t StandardCodecSerializer::ReadSize(ByteStreamReader* stream) const {
  const uint8_t first = stream->ReadByte();
  // Example: 200 is its own size byte, 300 is 254 then 2C 01, and 70000 is 255 then 70 11 01 00.
  if (first < 254) {
    return first;
  }
  if (first == 254) {
    uint8_t bytes[2];
    stream->ReadBytes(bytes, sizeof bytes);
    return static_cast<size_t>(bytes[0]) | (static_cast<size_t>(bytes[1]) << 8);
  }
  // A first byte of 255 means a four-byte size, read little-endian.
  uint8_t bytes[4];
  stream->ReadBytes(bytes, sizeof bytes);
  return static_cast<size_t>(bytes[0]) | (static_cast<size_t>(bytes[1]) << 8) |
         (static_cast<size_t>(bytes[2]) << 16) | (static_cast<size_t>(bytes[3]) << 24);
}

void StandardCodecSerializer::WriteSize(size_t size, ByteStreamWriter* stream) const {
  if (size < 254) {
    stream->WriteByte(static_cast<uint8_t>(size));
  } else if (size <= 0xffff) {
    stream->WriteByte(254);
    const uint8_t bytes[2] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)};
    stream->WriteBytes(bytes, sizeof bytes);
  } else if (size <= 0xffffffffu) {
    stream->WriteByte(255);
    const uint8_t bytes[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                              static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
    stream->WriteBytes(bytes, sizeof bytes);
  } else {
    throw std::invalid_argument("size does not fit the format");
  }
}

void StandardCodecSerializer::WriteValue(const EncodableValue& value,
                                         ByteStreamWriter* stream) const {
  // The checks run in a fixed order and the first matching alternative wins; each branch writes
  // its type byte before any payload.
  if (value.IsNull()) {
    WriteType(Type::kNull, stream);
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    WriteType(*flag ? Type::kTrue : Type::kFalse, stream);
  } else if (const auto* small = std::get_if<int32_t>(&value)) {
    WriteType(Type::kInt32, stream);
    stream->WriteInt32(*small);
  } else if (const auto* large = std::get_if<int64_t>(&value)) {
    WriteType(Type::kInt64, stream);
    stream->WriteInt64(*large);
  } else if (const auto* number = std::get_if<double>(&value)) {
    WriteType(Type::kFloat64, stream);
    // The padding follows the type byte, so its length depends on where the value falls: a double
    // whose type byte is at offset 0 gets 7 zero bytes.
    stream->WriteAlignment(8);
    stream->WriteDouble(*number);
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    WriteType(Type::kString, stream);
    WriteSize(text->size(), stream);
    // Writes the string's bytes as stored, with no terminator, after a size that counts bytes
    // rather than characters.
    stream->WriteBytes(reinterpret_cast<const uint8_t*>(text->data()), text->size());
  } else if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&value)) {
    WriteType(Type::kUInt8List, stream);
    WriteSize(bytes->size(), stream);
    WriteTypedList(*bytes, stream);
  } else if (const auto* ints = std::get_if<std::vector<int32_t>>(&value)) {
    WriteType(Type::kInt32List, stream);
    WriteSize(ints->size(), stream);
    stream->WriteAlignment(4);
    for (int32_t element : *ints) {
      stream->WriteInt32(element);
    }
  } else if (const auto* longs = std::get_if<std::vector<int64_t>>(&value)) {
    WriteType(Type::kInt64List, stream);
    WriteSize(longs->size(), stream);
    stream->WriteAlignment(8);
    for (int64_t element : *longs) {
      stream->WriteInt64(element);
    }
  } else if (const auto* doubles = std::get_if<std::vector<double>>(&value)) {
    WriteType(Type::kFloat64List, stream);
    WriteSize(doubles->size(), stream);
    stream->WriteAlignment(8);
    for (double element : *doubles) {
      stream->WriteDouble(element);
    }
  } else if (const auto* floats = std::get_if<std::vector<float>>(&value)) {
    WriteType(Type::kFloat32List, stream);
    WriteSize(floats->size(), stream);
    stream->WriteAlignment(4);
    for (float element : *floats) {
      uint32_t bits;
      std::memcpy(&bits, &element, sizeof bits);
      // The bit pattern is copied out with memcpy so the reader can rebuild the very same float.
      stream->WriteInt32(static_cast<int32_t>(bits));
    }
  } else if (const auto* list = std::get_if<EncodableList>(&value)) {
    WriteType(Type::kList, stream);
    WriteSize(list->size(), stream);
    for (const EncodableValue& element : *list) {
      WriteValue(element, stream);
    }
  } else if (const auto* map = std::get_if<EncodableMap>(&value)) {
    WriteType(Type::kMap, stream);
    WriteSize(map->size(), stream);
    // Entries are written in the map's own iteration order.
    for (const auto& entry : *map) {
      WriteValue(entry.first, stream);
      WriteValue(entry.second, stream);
    }
  } else {
    // Reached for any alternative not handled above, such as custom values; a subclass can
    // override WriteValue to write those first.
    throw std::invalid_argument("custom value needs a custom serializer");
  }
}

}  // namespace flutter
