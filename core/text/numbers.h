#pragma once
// Reading the decimal numbers that configuration text and command output carry.
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::text {

// A run of decimal digits as a port (0 to 65535); nothing when the number is larger.
std::optional<std::uint16_t> ReadPort(std::string_view digits);

// A run of decimal digits as a signed 32-bit number; nothing when it does not fit.
std::optional<std::int32_t> ReadInt32Digits(std::string_view digits);

// Like strtoll: leading white space, an optional sign, then digits up to the first other
// character. Nothing when no digit is read or the number does not fit in 64 bits.
std::optional<std::int64_t> ReadLeadingInt64(std::string_view text);

// a + b, held at the limits instead of overflowing.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b);

}  // namespace corvane::text
