#include "core/text/api_address.h"

#include <vector>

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

struct Inbound {
  std::string_view tag;
  std::string_view listen;
  std::optional<std::uint16_t> port;
  bool tagged = false;
};

class ApiReader {
 public:
  explicit ApiReader(std::string_view text) : text_(text) {}

  void Open(std::vector<text::Frame>& stack) {
    if (IsInboundElement(stack)) current_ = Inbound{};
  }
  void Close(std::vector<text::Frame>& stack, std::size_t) {
    if (IsInboundElement(stack) && current_.tagged && current_.port) inbounds.push_back(current_);
  }
  void OnMember(std::vector<text::Frame>& stack, const text::Member& member) {
    const std::string_view key = member.key.of(text_);
    if (stack.size() == 1 && stack[0].kind == '{') {
      if (KeyIs(key, "api") && api_ == npos && member.value < text_.size() && text_[member.value] == '{') {
        api_ = member.value;
        hasApi = true;
      }
    } else if (stack.size() == 2 && api_ != npos && stack[1].open == api_) {
      if (KeyIs(key, "listen") && !apiListen) apiListen = StringAt(text_, member.value);
      if (KeyIs(key, "tag") && !apiTag) apiTag = StringAt(text_, member.value);
    } else if (IsInboundElement(stack)) {
      if (KeyIs(key, "tag") && !current_.tagged) {
        if (const auto tag = StringAt(text_, member.value)) {
          current_.tag = *tag;
          current_.tagged = true;
        }
      }
      if (KeyIs(key, "listen") && current_.listen.empty()) current_.listen = StringAt(text_, member.value).value_or("");
      if (KeyIs(key, "port") && !current_.port) current_.port = PortAt(text_, member.value);
    }
  }

  bool hasApi = false;
  std::optional<std::string_view> apiListen;
  std::optional<std::string_view> apiTag;
  std::vector<Inbound> inbounds;

 private:
  bool IsInboundElement(const std::vector<text::Frame>& stack) const {
    return stack.size() == 3 && stack[0].kind == '{' && stack[1].kind == '[' && stack[1].keyed &&
           KeyIs(stack[1].key.of(text_), "inbounds") && stack[2].kind == '{';
  }

  std::string_view text_;
  std::size_t api_ = npos;  // the "{" of the api object
  Inbound current_;
};

// The host to dial for an inbound listening on `listen`.
std::string DialHost(std::string_view listen) {
  if (listen.empty() || listen == "0.0.0.0" || listen == "::" || listen == "[::]") return "127.0.0.1";
  if (listen.find(':') != npos && listen.front() != '[') return "[" + std::string(listen) + "]";
  return std::string(listen);
}

}  // namespace

std::optional<std::string> ApiAddressFromText(std::string_view text) {
  ApiReader reader(text);
  text::WalkMembers(text, reader);
  if (!reader.hasApi) return std::nullopt;
  if (reader.apiListen && !reader.apiListen->empty()) return std::string(*reader.apiListen);
  if (!reader.apiTag || reader.apiTag->empty()) return std::nullopt;
  for (const Inbound& inbound : reader.inbounds) {
    if (inbound.tag != *reader.apiTag) continue;
    return DialHost(inbound.listen) + ":" + std::to_string(*inbound.port);
  }
  return std::nullopt;
}

}  // namespace corvane
