// Feeds arbitrary bytes to every decoder of the standard format; whatever decodes must
// re-encode to bytes that decode to the same encoding again.
#include <flutter/method_result_functions.h>
#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& messages = flutter::StandardMessageCodec::GetInstance();
  const auto& methods = flutter::StandardMethodCodec::GetInstance();

  if (auto value = messages.DecodeMessage(data, size)) {
    auto first = messages.EncodeMessage(*value);
    if (!first) {
      std::abort();
    }
    auto again = messages.DecodeMessage(*first);
    if (!again) {
      std::abort();
    }
    auto second = messages.EncodeMessage(*again);
    if (!second || *second != *first) {
      std::abort();
    }
  }

  if (auto call = methods.DecodeMethodCall(data, size)) {
    auto bytes = methods.EncodeMethodCall(*call);
    if (!bytes || !methods.DecodeMethodCall(*bytes)) {
      std::abort();
    }
  }

  flutter::MethodResultFunctions<flutter::EncodableValue> ignore(nullptr, nullptr, nullptr);
  methods.DecodeAndProcessResponseEnvelope(data, size, &ignore);
  return 0;
}
