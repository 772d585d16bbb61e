/*
 * Declares the method codec that frames method calls and their success or error replies in the
 * standard format, encoding each part with a StandardCodecSerializer. Like the message codec, it
 * is reached through GetInstance with one instance per serializer. The protected Internal
 * overrides are what the MethodCodec base calls to encode calls and envelopes and to decode a
 * reply into a MethodResult.
 */
#ifndef CORVANE_FLUTTER_WRAPPER_STANDARD_METHOD_CODEC_H_
#define CORVANE_FLUTTER_WRAPPER_STANDARD_METHOD_CODEC_H_

#include <memory>
#include <string>
#include <vector>

#include "encodable_value.h"
#include "method_call.h"
#include "method_codec.h"
#include "standard_codec_serializer.h"

namespace flutter {

// Method calls are the name followed by the arguments; a success envelope is 0 and the
// result; an error envelope is 1, the code, the message (or null) and the details.
class StandardMethodCodec : public MethodCodec<EncodableValue> {
 public:
  static const StandardMethodCodec& GetInstance(
      const StandardCodecSerializer* serializer = nullptr);

  ~StandardMethodCodec() override;
  StandardMethodCodec(StandardMethodCodec const&) = delete;
  StandardMethodCodec& operator=(StandardMethodCodec const&) = delete;

 protected:
  explicit StandardMethodCodec(const StandardCodecSerializer* serializer);

  std::unique_ptr<MethodCall<EncodableValue>> DecodeMethodCallInternal(
      const uint8_t* message, size_t message_size) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeMethodCallInternal(
      const MethodCall<EncodableValue>& method_call) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeSuccessEnvelopeInternal(
      const EncodableValue* result) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeErrorEnvelopeInternal(
      const std::string& error_code, const std::string& error_message,
      const EncodableValue* error_details) const override;
  bool DecodeAndProcessResponseEnvelopeInternal(
      const uint8_t* response, size_t response_size,
      MethodResult<EncodableValue>* result) const override;

 private:
  // Held as a plain pointer, so a custom serializer must outlive every use of the codec.
  const StandardCodecSerializer* serializer_;
};

}  // namespace flutter

#endif  // CORVANE_FLUTTER_WRAPPER_STANDARD_METHOD_CODEC_H_
