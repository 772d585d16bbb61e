#include "core/text/api_address.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/text/comments.h"
#include "core/text/numbers.h"
#include "core/text/structure.h"

namespace corvane {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool KeyIs(std::string_view key, std::string_view word) {
  if (key.size() != word.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The contents of the string written at `at`, or nothing when no string is there.
std::optional<std::string_view> StringAt(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  std::size_t end = at + 1;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  if (end >= text.size()) return std::nullopt;
  return text.substr(at + 1, end - at - 1);
}

// A port written as a number or as a string of digits; nothing for anything else (a range).
std::optional<std::uint16_t> PortAt(std::string_view text, std::size_t at) {
  std::string_view digits = text::DigitsAt(text, at).of(text);
  if (digits.empty()) {
    const auto quoted = StringAt(text, at);
    if (!quoted) return std::nullopt;
    digits = *quoted;
  }
  const auto port = text::ReadPort(digits);
  if (!port || *port == 0) return std::nullopt;
  return port;
}

bool IsInboundElement(std::string_view text, const std::vector<text::Frame>& stack) {
  return stack.size() == 3 && stack[0].kind == '{' && stack[1].kind == '[' && stack[1].keyed &&
         KeyIs(stack[1].key.of(text), "inbounds") && stack[2].kind == '{';
}

// First pass: the top-level api object's own "listen" and "tag".
class ApiMemberReader {
 public:
  explicit ApiMemberReader(std::string_view text) : text_(text) {}
  void Open(std::vector<text::Frame>&) {}
  void Close(std::vector<text::Frame>&, std::size_t) {}
  void OnMember(std::vector<text::Frame>& stack, const text::Member& member) {
    const std::string_view key = member.key.of(text_);
    if (stack.size() == 1 && stack[0].kind == '{') {
      if (KeyIs(key, "api") && api_ == npos && member.value < text_.size() && text_[member.value] == '{') {
        api_ = member.value;
        found = true;
      }
    } else if (stack.size() == 2 && api_ != npos && stack[1].open == api_) {
      if (KeyIs(key, "listen") && !listen) listen = StringAt(text_, member.value);
      if (KeyIs(key, "tag") && !tag) tag = StringAt(text_, member.value);
    }
  }

  bool found = false;
  std::optional<std::string_view> listen;
  std::optional<std::string_view> tag;

 private:
  std::string_view text_;
  std::size_t api_ = npos;  // the "{" of the api object
};

// Second pass: the first inbound with that tag and a usable port. Two passes keep nothing per
// inbound, whatever the order of the members.
class TaggedInboundReader {
 public:
  TaggedInboundReader(std::string_view text, std::string_view tag) : text_(text), wanted_(tag) {}
  void Open(std::vector<text::Frame>& stack) {
    if (IsInboundElement(text_, stack)) current_ = Current{};
  }
  void Close(std::vector<text::Frame>& stack, std::size_t) {
    if (!found && IsInboundElement(text_, stack) && current_.tagged && current_.tag == wanted_ && current_.port != 0) {
      found = true;
      listen = current_.listen;
      port = current_.port;
    }
  }
  void OnMember(std::vector<text::Frame>& stack, const text::Member& member) {
    if (found || !IsInboundElement(text_, stack)) return;
    const std::string_view key = member.key.of(text_);
    if (KeyIs(key, "tag") && !current_.tagged) {
      const auto tag = StringAt(text_, member.value);
      current_.tagged = tag.has_value();
      current_.tag = tag.value_or(std::string_view());
    }
    if (KeyIs(key, "listen") && current_.listen.empty()) current_.listen = StringAt(text_, member.value).value_or("");
    if (KeyIs(key, "port") && current_.port == 0) current_.port = PortAt(text_, member.value).value_or(0);
  }

  bool found = false;
  std::string_view listen;  // empty: none written
  std::uint16_t port = 0;

 private:
  struct Current {
    bool tagged = false;
    std::string_view tag;
    std::string_view listen;
    std::uint16_t port = 0;  // 0: none usable yet
  };
  std::string_view text_;
  std::string_view wanted_;
  Current current_;
};

// The host to dial for an inbound listening on `listen`.
std::string DialHost(std::string_view listen) {
  if (listen.empty() || listen == "0.0.0.0" || listen == "::" || listen == "[::]") return "127.0.0.1";
  if (listen.find(':') != npos && listen.front() != '[') return "[" + std::string(listen) + "]";
  return std::string(listen);
}

}  // namespace

std::optional<std::string> ApiAddressFromText(std::string_view written) {
  // A commented-out api member or inbound exposes nothing.
  const text::CommentFree reading(written);
  const std::string_view text = reading.text();
  ApiMemberReader api(text);
  text::WalkMembers(text, api);
  if (!api.found) return std::nullopt;
  if (api.listen && !api.listen->empty()) return std::string(*api.listen);
  if (!api.tag || api.tag->empty()) return std::nullopt;
  TaggedInboundReader inbound(text, *api.tag);
  text::WalkMembers(text, inbound);
  if (!inbound.found) return std::nullopt;
  return DialHost(inbound.listen) + ":" + std::to_string(inbound.port);
}

}  // namespace corvane
