// The standard message and method codecs over the standard serializer.
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "flutter/standard_message_codec.h"
#include "flutter/standard_method_codec.h"
#include "byte_buffer_streams.h"

namespace flutter {

namespace {

// Maps a null serializer to the shared default instance, so callers passing null and callers
// passing the default explicitly end up with the same registry key.
const StandardCodecSerializer& SerializerOrDefault(const StandardCodecSerializer* serializer) {
  return serializer ? *serializer : StandardCodecSerializer::GetInstance();
}

// Instances live for the process, one per serializer, as callers keep plain pointers to them.
template <typename Codec>
const Codec& InstanceFor(const StandardCodecSerializer* serializer,
                         std::unique_ptr<Codec> (*make)(const StandardCodecSerializer*)) {
  // The mutex guards the map because GetInstance may be called from several threads. Entries are
  // never erased, so every returned reference stays valid for the rest of the process.
  static std::mutex mutex;
  static std::map<const StandardCodecSerializer*, std::unique_ptr<Codec>> instances;
  // Example: GetInstance(nullptr) and GetInstance(&StandardCodecSerializer::GetInstance()) produce
  // this same key and therefore share one codec object.
  const StandardCodecSerializer* key = &SerializerOrDefault(serializer);
  std::lock_guard<std::mutex> lock(mutex);
  auto found = instances.find(key);
  if (found == instances.end()) {
    // The codec is built only on a miss. A later call with the same key returns the object built
    // the first time.
    found = instances.emplace(key, make(key)).first;
  }
  return *found->second;
}

}  // namespace

const StandardMessageCodec& StandardMessageCodec::GetInstance(
    const StandardCodecSerializer* serializer) {
  // The local subclass forwards to the codec's constructor from inside this member, so make_unique
  // can build the object through a type declared here.
  struct Maker : StandardMessageCodec {
    explicit Maker(const StandardCodecSerializer* s) : StandardMessageCodec(s) {}
  };
  // The captureless lambda converts to the plain function pointer InstanceFor expects. The
  // unique_ptr to Maker converts to a unique_ptr to the base codec.
  return InstanceFor<StandardMessageCodec>(
      serializer, [](const StandardCodecSerializer* s) -> std::unique_ptr<StandardMessageCodec> {
        return std::make_unique<Maker>(s);
      });
}

StandardMessageCodec::StandardMessageCodec(const StandardCodecSerializer* serializer)
    : serializer_(serializer) {}
StandardMessageCodec::~StandardMessageCodec() = default;

std::unique_ptr<EncodableValue> StandardMessageCodec::DecodeMessageInternal(
    const uint8_t* binary_message, const size_t message_size) const {
  // Null or empty input gives nullptr rather than a null EncodableValue, so an empty message never
  // decodes.
  if (binary_message == nullptr || message_size == 0) {
    return nullptr;
  }
  try {
    ByteBufferStreamReader reader(binary_message, message_size);
    // Exactly one top-level value is read. A failing read throws, and the catch below turns that
    // into nullptr.
    auto value = std::make_unique<EncodableValue>(serializer_->ReadValue(&reader));
    // Bytes left after the first value make the whole message invalid. For example, two values
    // written back to back decode to nullptr, not to the first value.
    if (!reader.AtEnd()) {
      return nullptr;
    }
    return value;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::unique_ptr<std::vector<uint8_t>> StandardMessageCodec::EncodeMessageInternal(
    const EncodableValue& message) const {
  // The writer appends into this vector. If encoding throws, the partly filled vector is dropped,
  // the error goes to stderr and nullptr is returned.
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  try {
    ByteBufferStreamWriter writer(bytes.get());
    serializer_->WriteValue(message, &writer);
  } catch (const std::exception& error) {
    std::cerr << "Unable to encode message: " << error.what() << std::endl;
    return nullptr;
  }
  return bytes;
}

// --- method codec ---

const StandardMethodCodec& StandardMethodCodec::GetInstance(
    const StandardCodecSerializer* serializer) {
  struct Maker : StandardMethodCodec {
    explicit Maker(const StandardCodecSerializer* s) : StandardMethodCodec(s) {}
  };
  return InstanceFor<StandardMethodCodec>(
      serializer, [](const StandardCodecSerializer* s) -> std::unique_ptr<StandardMethodCodec> {
        return std::make_unique<Maker>(s);
      });
}

StandardMethodCodec::StandardMethodCodec(const StandardCodecSerializer* serializer)
    : serializer_(serializer) {}
StandardMethodCodec::~StandardMethodCodec() = default;

std::unique_ptr<MethodCall<EncodableValue>> StandardMethodCodec::DecodeMethodCallInternal(
    const uint8_t* message, size_t message_size) const {
  if (message == nullptr || message_size == 0) {
    return nullptr;
  }
  try {
    ByteBufferStreamReader reader(message, message_size);
    // The wire form is the method name value followed by the arguments value, both read through
    // the same serializer.
    EncodableValue name = serializer_->ReadValue(&reader);
    auto arguments = std::make_unique<EncodableValue>(serializer_->ReadValue(&reader));
    const auto* method_name = std::get_if<std::string>(&name);
    // The name must decode as a string and nothing may follow the arguments. A name encoded as an
    // integer gives nullptr even though its bytes parse.
    if (method_name == nullptr || !reader.AtEnd()) {
      return nullptr;
    }
    return std::make_unique<MethodCall<EncodableValue>>(*method_name, std::move(arguments));
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeMethodCallInternal(
    const MethodCall<EncodableValue>& method_call) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  try {
    ByteBufferStreamWriter writer(bytes.get());
    serializer_->WriteValue(EncodableValue(method_call.method_name()), &writer);
    // A missing arguments pointer is written as a null value, so the decoder always finds two
    // values.
    serializer_->WriteValue(method_call.arguments() ? *method_call.arguments() : EncodableValue(),
                            &writer);
  } catch (const std::exception& error) {
    std::cerr << "Unable to encode method call: " << error.what() << std::endl;
    return nullptr;
  }
  return bytes;
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeSuccessEnvelopeInternal(
    const EncodableValue* result) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  try {
    ByteBufferStreamWriter writer(bytes.get());
    // The leading byte 0 marks a success envelope; DecodeAndProcessResponseEnvelopeInternal
    // switches on this byte.
    writer.WriteByte(0);
    serializer_->WriteValue(result ? *result : EncodableValue(), &writer);
  } catch (const std::exception& error) {
    std::cerr << "Unable to encode result: " << error.what() << std::endl;
    return nullptr;
  }
  return bytes;
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeErrorEnvelopeInternal(
    const std::string& error_code, const std::string& error_message,
    const EncodableValue* error_details) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  try {
    ByteBufferStreamWriter writer(bytes.get());
    // The leading byte 1 marks an error envelope, followed by the code, message and details values
    // in that order.
    writer.WriteByte(1);
    serializer_->WriteValue(EncodableValue(error_code), &writer);
    serializer_->WriteValue(
        error_message.empty() ? EncodableValue() : EncodableValue(error_message), &writer);
    serializer_->WriteValue(error_details ? *error_details : EncodableValue(), &writer);
  } catch (const std::exception& error) {
    std::cerr << "Unable to encode error: " << error.what() << std::endl;
    return nullptr;
  }
  return bytes;
}

bool StandardMethodCodec::DecodeAndProcessResponseEnvelopeInternal(
    const uint8_t* response, size_t response_size, MethodResult<EncodableValue>* result) const {
  if (response == nullptr || response_size == 0) {
    return false;
  }
  try {
    ByteBufferStreamReader reader(response, response_size);
    // At least one byte is guaranteed by the size check above.
    const uint8_t flag = reader.ReadByte();
    if (flag == 0) {
      EncodableValue value = serializer_->ReadValue(&reader);
      // A success envelope must hold exactly one value after the flag byte.
      if (!reader.AtEnd()) {
        return false;
      }
      // The result pointer may be null. The envelope is still checked, and true is returned when
      // it is well formed.
      if (result) {
        result->Success(value);
      }
      return true;
    }
    // Any flag other than 0 or 1 rejects the envelope.
    if (flag != 1) {
      return false;
    }
    EncodableValue code = serializer_->ReadValue(&reader);
    EncodableValue message = serializer_->ReadValue(&reader);
    EncodableValue details = serializer_->ReadValue(&reader);
    // Dart may append a stack trace (a string or null).
    if (!reader.AtEnd()) {
      // A fourth value is read and discarded. It is accepted only when it is the last value and is
      // null or a string.
      EncodableValue trace = serializer_->ReadValue(&reader);
      if (!reader.AtEnd() || !(trace.IsNull() || std::holds_alternative<std::string>(trace))) {
        return false;
      }
    }
    const auto* code_text = std::get_if<std::string>(&code);
    const auto* message_text = std::get_if<std::string>(&message);
    // The code must be a string and the message a string or null. The details value may be of any
    // type.
    if (code_text == nullptr || (message_text == nullptr && !message.IsNull())) {
      return false;
    }
    if (result) {
      result->Error(*code_text, message_text ? *message_text : std::string(), details);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace flutter
