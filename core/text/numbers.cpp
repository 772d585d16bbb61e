/*
 * Parses unsigned decimal digit runs with an overflow check against a chosen limit. The port,
 * 32-bit and strtoll-like 64-bit readers are built on it, and a clamped addition sits beside them.
 */
#include "core/text/numbers.h"

#include <limits>

#include "core/text/scanner.h"

namespace corvane::text {
namespace {

// The value of a digit run, or nothing once it passes `limit`.
std::optional<std::uint64_t> DigitsUpTo(std::string_view digits, std::uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    // Any non-digit, a sign included, makes the whole run unreadable.
    if (!IsDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks value * 10 + digit <= limit without overflowing. For limit 65535, 6553 followed by 5
    // passes, since (65535 - 5) / 10 = 6553, but 6553 followed by 6 fails against 6552.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::uint16_t> ReadPort(std::string_view digits) {
  const auto value = DigitsUpTo(digits, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::int32_t> ReadInt32Digits(std::string_view digits) {
  const auto value = DigitsUpTo(digits, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

std::optional<std::int64_t> ReadLeadingInt64(std::string_view text) {
  std::size_t i = SkipSpace(text, 0);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::size_t end = i;
  while (end < text.size() && IsDigit(text[end])) ++end;
  // The magnitude of the most negative number is one more than the largest positive one.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  // A sign with no digits after it gives an empty run, and so nothing.
  const auto magnitude = DigitsUpTo(text.substr(i, end - i), limit);
  if (!magnitude) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  // 9223372036854775808 fits the magnitude but not a positive int64, so it cannot be negated; its
  // negative is the minimum itself.
  if (*magnitude == limit) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  // For example, a = max - 1 and b = 5 returns max instead of wrapping.
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

}  // namespace corvane::text
