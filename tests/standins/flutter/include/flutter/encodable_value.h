#ifndef CORVANE_FLUTTER_WRAPPER_ENCODABLE_VALUE_H_
#define CORVANE_FLUTTER_WRAPPER_ENCODABLE_VALUE_H_

#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

namespace flutter {

// A value the standard codec cannot write on its own; only a custom serializer can.
class CustomEncodableValue {
 public:
  explicit CustomEncodableValue(const std::any& value) : value_(value) {}
  ~CustomEncodableValue() = default;

  operator std::any&() { return value_; }
  operator const std::any&() const { return value_; }

  const std::type_info& type() const noexcept { return value_.type(); }

  // Identity comparison: the wrapped value's type need not be comparable.
  bool operator==(const CustomEncodableValue& other) const { return this == &other; }
  bool operator!=(const CustomEncodableValue& other) const { return this != &other; }
  friend bool operator<(const CustomEncodableValue& lhs, const CustomEncodableValue& rhs) {
    return &lhs < &rhs;
  }

 private:
  std::any value_;
};

class EncodableValue;

using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

namespace internal {
// The order of the alternatives is part of the public shape (index() is observable).
using EncodableValueVariant = std::variant<std::monostate,
                                           bool,
                                           int32_t,
                                           int64_t,
                                           double,
                                           std::string,
                                           std::vector<uint8_t>,
                                           std::vector<int32_t>,
                                           std::vector<int64_t>,
                                           std::vector<double>,
                                           EncodableList,
                                           EncodableMap,
                                           CustomEncodableValue,
                                           std::vector<float>>;
}  // namespace internal

class EncodableValue : public internal::EncodableValueVariant {
 public:
  using Variant = internal::EncodableValueVariant;
  using Variant::Variant;
  using Variant::operator=;

  EncodableValue() = default;

  // Without this a string literal would become a bool.
  explicit EncodableValue(const char* text) : Variant(std::string(text)) {}
  EncodableValue& operator=(const char* text) {
    Variant::operator=(std::string(text));
    return *this;
  }

  EncodableValue(const CustomEncodableValue& custom) : Variant(custom) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }

  // The value of an int32 or int64; throws std::bad_variant_access for anything else.
  int64_t LongValue() const {
    if (const auto* small = std::get_if<int32_t>(this)) {
      return *small;
    }
    return std::get<int64_t>(*this);
  }

  friend bool operator<(const EncodableValue& lhs, const EncodableValue& rhs) {
    return static_cast<const Variant&>(lhs) < static_cast<const Variant&>(rhs);
  }
};

}  // namespace flutter

#endif  // CORVANE_FLUTTER_WRAPPER_ENCODABLE_VALUE_H_
