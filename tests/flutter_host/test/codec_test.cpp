/*
 * Pins the standard message and method codecs to their wire format. Every value kind must
 * round-trip with its exact variant alternative, and exact bytes are checked for each tag used,
 * for the size prefixes and for alignment padding. Malformed input must decode to null rather than
 * to a partial value. Method calls and envelopes are checked the same way. A local Process helper
 * feeds a response envelope through MethodResultFunctions callbacks into an Outcome, so each
 * decode shows both its verdict and which callback fired.
 */
#include <flutter/encodable_value.h>
#include <flutter/method_result_functions.h>
#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using Bytes = std::vector<uint8_t>;

const flutter::StandardMessageCodec& MessageCodec() {
  return flutter::StandardMessageCodec::GetInstance();
}
const flutter::StandardMethodCodec& MethodCodec() {
  return flutter::StandardMethodCodec::GetInstance();
}

Bytes Encode(const EncodableValue& value) {
  auto bytes = MessageCodec().EncodeMessage(value);
  // A failed encode becomes an empty vector, which the round-trip test rejects with ASSERT_FALSE.
  return bytes ? *bytes : Bytes{};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

TEST(StandardCodec, RoundTripsEveryValueKind) {
  // Multi-byte UTF-8 text, which the codec must carry byte for byte.
  const std::string utf8 = "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x99\x82";
  // int32 max + 1 forces the int64 kind. Lengths 253 and 254 fall on either side of the one-byte
  // size limit, and 70000 needs the five-byte form.
  const EncodableValue values[] = {
      EncodableValue(),
      EncodableValue(true),
      EncodableValue(false),
      EncodableValue(int32_t{0}),
      EncodableValue(std::numeric_limits<int32_t>::min()),
      EncodableValue(std::numeric_limits<int32_t>::max()),
      EncodableValue(int64_t{std::numeric_limits<int32_t>::max()} + 1),
      EncodableValue(std::numeric_limits<int64_t>::min()),
      EncodableValue(std::numeric_limits<int64_t>::max()),
      EncodableValue(-0.5),
      EncodableValue(std::numeric_limits<double>::infinity()),
      EncodableValue(std::string()),
      EncodableValue(utf8),
      EncodableValue(std::string(253, 'a')),
      EncodableValue(std::string(254, 'b')),
      EncodableValue(std::string(70000, 'c')),
      EncodableValue(std::vector<uint8_t>{}),
      EncodableValue(std::vector<uint8_t>{0, 1, 255}),
      EncodableValue(std::vector<int32_t>{std::numeric_limits<int32_t>::min(), 0, 7}),
      EncodableValue(std::vector<int64_t>{std::numeric_limits<int64_t>::max(), -1}),
      EncodableValue(std::vector<double>{1.5, -2.25}),
      EncodableValue(std::vector<float>{0.25f, -8.0f}),
      EncodableValue(EncodableList{}),
      EncodableValue(EncodableMap{}),
      EncodableValue(EncodableList{
          EncodableValue(int32_t{1}), EncodableValue("two"),
          EncodableValue(EncodableList{EncodableValue(3.0), EncodableValue(std::vector<int32_t>{4})}),
          EncodableValue(EncodableMap{{EncodableValue("k"), EncodableValue(EncodableList{})}}),
      }),
      EncodableValue(EncodableMap{
          {EncodableValue(int32_t{1}), EncodableValue("int key")},
          {EncodableValue("nested"),
           EncodableValue(EncodableMap{{EncodableValue(), EncodableValue(std::vector<double>{9.0})}})},
      }),
  };
  for (const EncodableValue& value : values) {
    SCOPED_TRACE(testing::Message() << "variant index " << value.index());
    const Bytes bytes = Encode(value);
    ASSERT_FALSE(bytes.empty());
    auto decoded = MessageCodec().DecodeMessage(bytes);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->index(), value.index());  // int32 stays int32, int64 stays int64
    EXPECT_EQ(*decoded, value);
  }
}

TEST(StandardCodec, WritesTheDocumentedBytes) {
  struct Case {
    const char* name;
    EncodableValue value;
    Bytes bytes;
  };
  const Bytes one_double = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  // int32 -2 is 0xFFFFFFFE, written little-endian. A double after its tag at offset 0 gets seven
  // zero pad bytes so that it starts at offset 8. A float list is tag, count 1, two pad bytes to
  // reach offset 4, then 1.0f. In the list case the element tag sits at offset 2, so five pad
  // bytes follow before the double at offset 8 of the whole message.
  const Case cases[] = {
      {"null", EncodableValue(), {0x00}},
      {"true", EncodableValue(true), {0x01}},
      {"false", EncodableValue(false), {0x02}},
      {"int32", EncodableValue(int32_t{-2}), {0x03, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"int64", EncodableValue(int64_t{1}), {0x04, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"double aligned to 8", EncodableValue(1.0), Concat({{0x06, 0, 0, 0, 0, 0, 0, 0}, one_double})},
      {"string", EncodableValue("hi"), {0x07, 0x02, 'h', 'i'}},
      {"utf-8 string counts bytes", EncodableValue("\xC3\xA9"), {0x07, 0x02, 0xC3, 0xA9}},
      {"bytes", EncodableValue(std::vector<uint8_t>{1, 2}), {0x08, 0x02, 1, 2}},
      {"int32 list aligned to 4", EncodableValue(std::vector<int32_t>{1}),
       {0x09, 0x01, 0, 0, 1, 0, 0, 0}},
      {"int64 list aligned to 8", EncodableValue(std::vector<int64_t>{1}),
       {0x0A, 0x01, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"double list aligned to 8", EncodableValue(std::vector<double>{1.0}),
       Concat({{0x0B, 0x01, 0, 0, 0, 0, 0, 0}, one_double})},
      {"float list aligned to 4", EncodableValue(std::vector<float>{1.0f}),
       {0x0E, 0x01, 0, 0, 0x00, 0x00, 0x80, 0x3F}},
      {"list", EncodableValue(EncodableList{EncodableValue(int32_t{1}), EncodableValue("a")}),
       {0x0C, 0x02, 0x03, 1, 0, 0, 0, 0x07, 0x01, 'a'}},
      {"alignment counts from the message start",
       EncodableValue(EncodableList{EncodableValue(1.0)}),
       Concat({{0x0C, 0x01, 0x06, 0, 0, 0, 0, 0}, one_double})},
      {"map", EncodableValue(EncodableMap{{EncodableValue("a"), EncodableValue()}}),
       {0x0D, 0x01, 0x07, 0x01, 'a', 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.value), c.bytes);
  }
}

TEST(StandardCodec, SizesUseOneThreeOrFiveBytes) {
  struct Case {
    size_t length;
    Bytes prefix;
  };
  // Under 254 the length is one byte. From 254 to 0xFFFF it is 0xFE followed by two little-endian
  // bytes, and above that 0xFF followed by four. For example, 70000 is 0x00011170, written as 70
  // 11 01 00.
  const Case cases[] = {
      {0, {0x07, 0x00}},
      {253, {0x07, 0xFD}},
      {254, {0x07, 0xFE, 0xFE, 0x00}},
      {0xFFFF, {0x07, 0xFE, 0xFF, 0xFF}},
      {0x10000, {0x07, 0xFF, 0x00, 0x00, 0x01, 0x00}},
      {70000, {0x07, 0xFF, 0x70, 0x11, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes bytes = Encode(EncodableValue(std::string(c.length, 'x')));
    ASSERT_EQ(bytes.size(), c.prefix.size() + c.length);
    // Only the prefix is compared, because the size check above already fixes the payload length.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(c.prefix.size())), c.prefix);
  }
}

TEST(StandardCodec, RejectsMalformedMessages) {
  // 100000 nested one-element lists ending in null. The decoder must refuse this depth rather than
  // follow it all the way down.
  Bytes deep;
  for (int i = 0; i < 100000; ++i) {
    deep.push_back(0x0C);
    deep.push_back(0x01);
  }
  deep.push_back(0x00);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each case runs past the end of the bytes, uses an unsupported tag, claims a size far beyond
  // the bytes present, or leaves bytes unread. All of them must decode to null.
  const Case cases[] = {
      {"empty", {}},
      {"truncated int32", {0x03, 0x01, 0x00}},
      {"truncated int64", {0x04, 1, 2, 3, 4, 5, 6, 7}},
      {"truncated double padding", {0x06, 0, 0}},
      {"truncated string", {0x07, 0x05, 'a', 'b'}},
      {"truncated size", {0x07, 0xFE, 0x01}},
      {"unknown type byte", {0x0F}},
      {"custom type byte", {0x80, 0x00}},
      {"large int is not supported", {0x05, 0x01, '1'}},
      {"absurd list size", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
      {"absurd byte list size", {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02}},
      {"absurd int64 list size", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"absurd map size", {0x0D, 0xFE, 0xFF, 0xFF, 0x00, 0x00}},
      {"map missing its value", {0x0D, 0x01, 0x00}},
      {"trailing bytes", {0x00, 0x00}},
      {"nested far too deep", deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageCodec().DecodeMessage(c.bytes), nullptr);
  }
}

TEST(StandardCodec, AcceptsNestingWellWithinTheLimit) {
  Bytes nested;
  // 100 levels decode and re-encode to the same bytes, so the depth limit lies somewhere between
  // 100 and 100000.
  for (int i = 0; i < 100; ++i) {
    nested.push_back(0x0C);
    nested.push_back(0x01);
  }
  nested.push_back(0x00);
  auto decoded = MessageCodec().DecodeMessage(nested);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(Encode(*decoded), nested);
}

TEST(StandardMethodCodec, MethodCallIsNameThenArguments) {
  flutter::MethodCall<EncodableValue> call("go", std::make_unique<EncodableValue>(int32_t{7}));
  const Bytes expected = {0x07, 0x02, 'g', 'o', 0x03, 7, 0, 0, 0};
  EXPECT_EQ(*MethodCodec().EncodeMethodCall(call), expected);

  // Null arguments are written as the null tag, not left out.
  flutter::MethodCall<EncodableValue> bare("go", nullptr);
  EXPECT_EQ(*MethodCodec().EncodeMethodCall(bare), (Bytes{0x07, 0x02, 'g', 'o', 0x00}));

  auto decoded = MethodCodec().DecodeMethodCall(expected);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->method_name(), "go");
  ASSERT_NE(decoded->arguments(), nullptr);
  EXPECT_EQ(*decoded->arguments(), EncodableValue(int32_t{7}));
}

TEST(StandardMethodCodec, RejectsMalformedMethodCalls) {
  const Bytes cases[] = {
      {},
      {0x03, 1, 0, 0, 0, 0x00},     // name is not a string
      {0x07, 0x02, 'g', 'o'},       // arguments missing
      {0x07, 0x02, 'g', 'o', 0x00, 0x00},  // trailing bytes
  };
  for (const Bytes& bytes : cases) {
    EXPECT_EQ(MethodCodec().DecodeMethodCall(bytes), nullptr);
  }
}

TEST(StandardMethodCodec, EnvelopesHaveTheDocumentedBytes) {
  const EncodableValue five(int32_t{5});
  // A success envelope is flag 0 followed by the value, and with no value it is flag 0 followed by
  // a null.
  EXPECT_EQ(*MethodCodec().EncodeSuccessEnvelope(&five), (Bytes{0x00, 0x03, 5, 0, 0, 0}));
  EXPECT_EQ(*MethodCodec().EncodeSuccessEnvelope(), (Bytes{0x00, 0x00}));
  // An error envelope is flag 1, then the code, then the message and details, each written as null
  // when absent.
  EXPECT_EQ(*MethodCodec().EncodeErrorEnvelope("E"), (Bytes{0x01, 0x07, 0x01, 'E', 0x00, 0x00}));
  EXPECT_EQ(*MethodCodec().EncodeErrorEnvelope("E", "m", &five),
            (Bytes{0x01, 0x07, 0x01, 'E', 0x07, 0x01, 'm', 0x03, 5, 0, 0, 0}));
}

struct Outcome {
  std::string kind;
  EncodableValue value;
  std::string code;
  std::string message;
};

// Returns the decoder's verdict. outcome.kind stays empty when no callback ran, which the
// malformed cases check.
bool Process(const Bytes& bytes, Outcome& outcome) {
  flutter::MethodResultFunctions<EncodableValue> result(
      [&](const EncodableValue* value) {
        outcome.kind = "success";
        // A null success value is stored as an empty EncodableValue, so the outcome always holds
        // one.
        outcome.value = value ? *value : EncodableValue();
      },
      [&](const std::string& code, const std::string& message, const EncodableValue* details) {
        outcome.kind = "error";
        outcome.code = code;
        outcome.message = message;
        outcome.value = details ? *details : EncodableValue();
      },
      [&] { outcome.kind = "not implemented"; });
  return MethodCodec().DecodeAndProcessResponseEnvelope(bytes.data(), bytes.size(), &result);
}

TEST(StandardMethodCodec, DecodesEnvelopes) {
  const EncodableValue details(EncodableList{EncodableValue("d")});
  Outcome success;
  ASSERT_TRUE(Process(*MethodCodec().EncodeSuccessEnvelope(&details), success));
  EXPECT_EQ(success.kind, "success");
  EXPECT_EQ(success.value, details);

  Outcome error;
  ASSERT_TRUE(Process(*MethodCodec().EncodeErrorEnvelope("CODE", "text", &details), error));
  EXPECT_EQ(error.kind, "error");
  EXPECT_EQ(error.code, "CODE");
  EXPECT_EQ(error.message, "text");
  EXPECT_EQ(error.value, details);

  // Dart appends a stack trace to error envelopes.
  Outcome traced;
  // The extra string after the code and the two nulls is accepted, not rejected as trailing bytes.
  ASSERT_TRUE(Process({0x01, 0x07, 0x01, 'E', 0x00, 0x00, 0x07, 0x01, 't'}, traced));
  EXPECT_EQ(traced.code, "E");
  EXPECT_EQ(traced.message, "");

  const Bytes malformed[] = {
      {},
      {0x02, 0x00},                       // unknown envelope flag
      {0x00},                             // success without a value
      {0x01, 0x03, 1, 0, 0, 0, 0x00, 0x00},  // error code is not a string
      {0x01, 0x07, 0x01, 'E', 0x01, 0x00},   // message is neither text nor null
      {0x00, 0x00, 0x00},                 // trailing bytes
  };
  for (const Bytes& bytes : malformed) {
    Outcome ignored;
    EXPECT_FALSE(Process(bytes, ignored));
    // A rejected envelope must not reach any result callback.
    EXPECT_EQ(ignored.kind, "");
  }
}

TEST(EncodableValue, LongValueWidensBothIntegerKinds) {
  EXPECT_EQ(EncodableValue(int32_t{-3}).LongValue(), -3);
  EXPECT_EQ(EncodableValue(int64_t{1} << 40).LongValue(), int64_t{1} << 40);
  // LongValue throws for a non-integer kind instead of converting the string.
  EXPECT_THROW(EncodableValue("3").LongValue(), std::bad_variant_access);
}

TEST(EncodableValue, CustomValuesAreNotWrittenByTheStandardCodec) {
  const EncodableValue custom(flutter::CustomEncodableValue(std::any(42)));
  // EncodeMessage returns null for a custom value instead of writing bytes.
  EXPECT_EQ(MessageCodec().EncodeMessage(custom), nullptr);
}

}  // namespace
