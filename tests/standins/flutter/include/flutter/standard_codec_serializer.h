#ifndef CORVANE_FLUTTER_WRAPPER_STANDARD_CODEC_SERIALIZER_H_
#define CORVANE_FLUTTER_WRAPPER_STANDARD_CODEC_SERIALIZER_H_

#include <cstddef>
#include <cstdint>

#include "byte_streams.h"
#include "encodable_value.h"

namespace flutter {

// Reads and writes EncodableValues in the standard message format. Subclass it to add
// custom types (type bytes from 128 up); the base class handles the standard ones.
class StandardCodecSerializer {
 public:
  virtual ~StandardCodecSerializer();
  StandardCodecSerializer(StandardCodecSerializer const&) = delete;
  StandardCodecSerializer& operator=(StandardCodecSerializer const&) = delete;

  static const StandardCodecSerializer& GetInstance();

  // Throws std::out_of_range on truncated input and std::invalid_argument on malformed input.
  EncodableValue ReadValue(ByteStreamReader* stream) const;
  // Throws std::invalid_argument for a value the format cannot hold.
  virtual void WriteValue(const EncodableValue& value, ByteStreamWriter* stream) const;

 protected:
  StandardCodecSerializer();

  virtual EncodableValue ReadValueOfType(uint8_t type, ByteStreamReader* stream) const;
  size_t ReadSize(ByteStreamReader* stream) const;
  void WriteSize(size_t size, ByteStreamWriter* stream) const;
};

}  // namespace flutter

#endif  // CORVANE_FLUTTER_WRAPPER_STANDARD_CODEC_SERIALIZER_H_
