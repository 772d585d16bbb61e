/*
 * Declares the message codec that turns an EncodableValue into bytes and back by handing the work
 * to a StandardCodecSerializer, so a custom serializer changes what messages can carry without a
 * new codec. Instances come only from GetInstance, one per serializer, because the constructor is
 * protected and copying is deleted.
 */
#ifndef CORVANE_FLUTTER_WRAPPER_STANDARD_MESSAGE_CODEC_H_
#define CORVANE_FLUTTER_WRAPPER_STANDARD_MESSAGE_CODEC_H_

#include <memory>
#include <vector>

#include "encodable_value.h"
#include "message_codec.h"
#include "standard_codec_serializer.h"

namespace flutter {

class StandardMessageCodec : public MessageCodec<EncodableValue> {
 public:
  // One shared instance per serializer; null means the standard serializer.
  static const StandardMessageCodec& GetInstance(
      const StandardCodecSerializer* serializer = nullptr);

  ~StandardMessageCodec() override;
  StandardMessageCodec(StandardMessageCodec const&) = delete;
  StandardMessageCodec& operator=(StandardMessageCodec const&) = delete;

 protected:
  explicit StandardMessageCodec(const StandardCodecSerializer* serializer);

  std::unique_ptr<EncodableValue> DecodeMessageInternal(const uint8_t* binary_message,
                                                        const size_t message_size) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeMessageInternal(
      const EncodableValue& message) const override;

 private:
  // Held as a plain pointer, so a custom serializer passed to GetInstance must outlive every use
  // of the codec.
  const StandardCodecSerializer* serializer_;
};

}  // namespace flutter

#endif  // CORVANE_FLUTTER_WRAPPER_STANDARD_MESSAGE_CODEC_H_
