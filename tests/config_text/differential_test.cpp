// The scanner against std::regex: same match, same capture, same position, on many small
// generated texts. Every pattern the configuration code uses is here, plus variants of the
// counted gaps small enough that the generated texts cross their limits.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/text/scanner.h"
#include "tests/config_text/pattern_cases.h"

namespace corvane {
namespace {

using namespace corvane::testing;  // NOLINT: the pattern table and the reference helpers

constexpr int kTextsPerPattern = 3000;

void ExpectSame(const Case& c, const std::regex& re, const std::string& input, int& matches) {
  const bool group = PatternHasGroup(c.pattern);
  const auto first = RegexFirst(input, re);
  if (first) ++matches;
  ASSERT_EQ(Describe(first), Describe(AsHit(c.scan(input), group)))
      << c.pattern << "\non: " << ::testing::PrintToString(input);
  if (!c.walk) return;
  // The searches that walk the text (replace all, port passes) resume after the last match.
  std::size_t from = 0;
  while (const auto expected = RegexFirst(input, re, from)) {
    ASSERT_EQ(Describe(expected), Describe(AsHit(text::FindField(input, *c.walk, from), group)))
        << c.pattern << " from " << from << "\non: " << ::testing::PrintToString(input);
    from = expected->position + expected->length;
  }
  ASSERT_FALSE(text::FindField(input, *c.walk, from).has_value()) << c.pattern << " after the last match";
}

TEST(ScannerDifferential, MatchesEqualEcmaScriptOnGeneratedTexts) {
  TextGenerator generator(20261214);
  for (const Case& c : Cases()) {
    const std::regex re = Ecma(c.pattern, c.icase);
    std::vector<std::string> keys;
    std::vector<std::string> values;
    for (const Field& f : c.fields) AddFocus(f, keys, values);
    int matches = 0;
    for (int i = 0; i < kTextsPerPattern; ++i) {
      ExpectSame(c, re, generator.Next(keys, values), matches);
      if (::testing::Test::HasFatalFailure()) return;
    }
    // The generated texts must really exercise the pattern, not only miss it.
    EXPECT_GT(matches, kTextsPerPattern / 100) << c.pattern;
    std::printf("%5d/%d  %s\n", matches, kTextsPerPattern, c.pattern);
  }
}

// Longer texts take the key search's other paths (memchr while candidates are rare, skip
// tables once they are dense); single fields match briefly, so std::regex stays safe here.
TEST(ScannerDifferential, WalksOfLongTextsEqualEcmaScript) {
  TextGenerator generator(4242);
  for (const Case& c : Cases()) {
    if (!c.walk) continue;
    const std::regex re = Ecma(c.pattern, c.icase);
    std::vector<std::string> keys;
    std::vector<std::string> values;
    AddFocus(*c.walk, keys, values);
    for (int i = 0; i < 6; ++i) {
      std::string input;
      // Sparse stretches (no quotes at all) between dense ones.
      while (input.size() < 6000) {
        input += generator.Next(keys, values, 40);
        if (generator.Below(4) == 0) input += std::string(generator.Below(3000), 'x');
      }
      int matches = 0;
      ExpectSame(c, re, input, matches);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(ScannerDifferential, FindTextEqualsAPlainSearch) {
  TextGenerator generator(77);
  const auto lower = [](std::string s) {
    for (char& ch : s) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    return s;
  };
  for (int i = 0; i < 40; ++i) {
    std::string input;
    while (input.size() < 4000) {
      input += generator.Next({}, {}, 30);
      if (generator.Below(3) == 0) input += std::string(generator.Below(2000), 'p');
    }
    const std::string folded = lower(input);
    const unsigned present = text::FindQuotedWords(input, {"\"port\"", "\"api\"", "\"\"", "\"stats\""});
    unsigned expected = 0;
    unsigned bit = 1;
    for (const char* word : {"\"port\"", "\"api\"", "\"\"", "\"stats\""}) {
      if (input.find(word) != std::string::npos) expected |= bit;
      bit <<= 1;
    }
    ASSERT_EQ(present, expected);
    for (const std::string word : {"\"port\"", "\"api\"", "\"panelHost\"", "Api", "p", "\"\"", "dokodemo-door"}) {
      for (std::size_t from = 0; from < input.size(); from += 1 + generator.Below(700)) {
        ASSERT_EQ(text::FindText(input, word, from), input.find(word, from)) << word << " from " << from;
        ASSERT_EQ(text::FindText(input, word, from, true), folded.find(lower(word), from)) << word << " from " << from;
      }
    }
  }
}

// The counted gaps at their real sizes: the limit is inclusive, one more is too far.
TEST(ScannerDifferential, CountedGapsStopAtTheirLimit) {
  struct Limit {
    Field first;
    Field second;
    std::size_t gap;
    CaptureIn capture;
    const char* head;
    const char* tail;
  };
  const std::vector<Limit> limits = {
      {{"\"outbounds\""}, kAddress, 2000, CaptureIn::kSecond, "\"outbounds\"", "\"address\": \"h\""},
      {kProxyProtocols, kAddress, 1000, CaptureIn::kSecond, "\"protocol\":\"trojan\"", "\"address\":\"h\""},
      {kSocksProtocol, kPort, 500, CaptureIn::kSecond, "\"protocol\" : \"socks\"", "\"port\":1"},
      {kPort, kSocksProtocol, 300, CaptureIn::kFirst, "\"port\":1", "\"protocol\":\"socks\""},
  };
  for (const Limit& l : limits) {
    for (const std::size_t gap : {l.gap - 1, l.gap, l.gap + 1}) {
      const std::string input = std::string("{") + l.head + std::string(gap, 'x') + l.tail + "}";
      const auto found = text::FindPair(input, l.first, l.second, l.gap, l.capture);
      EXPECT_EQ(found.has_value(), gap <= l.gap) << l.head << " gap " << gap;
      if (found) {
        EXPECT_EQ(found->match.begin, 1u);
        EXPECT_EQ(found->match.end, input.size() - 1);
      }
    }
  }
}

}  // namespace
}  // namespace corvane
