#include "core/proxy/proxy_config_text.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/stats/stats_policy.h"
#include "core/text/comments.h"
#include "core/text/insert.h"
#include "core/text/numbers.h"
#include "core/text/scanner.h"
#include "core/text/socks_inbound.h"
#include "core/text/structure.h"
#include "core/tunnel/endpoint_discovery.h"

namespace corvane {
namespace {

using text::Field;
using text::Value;

constexpr std::size_t npos = std::string::npos;

constexpr std::string_view kStatsMember = "\n  \"stats\": {},";
constexpr std::string_view kPolicyMember =
    "\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n"
    "      \"statsInboundDownlink\": true,\n      \"statsOutboundUplink\": true,\n"
    "      \"statsOutboundDownlink\": true\n    }\n  },";


constexpr std::string_view kStatsServiceOnly = "[\"StatsService\"]";

std::string ApiMemberBody(std::uint16_t port, ApiServices services) {
  const std::string list = services == ApiServices::kAll ? "[\"HandlerService\", \"StatsService\", \"LoggerService\"]"
                                                         : std::string(kStatsServiceOnly);
  return "\n  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:" + std::to_string(port) +
         "\",\n    \"services\": " + list + "\n  }";
}

bool SameWordIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value spans of the "services" arrays directly inside top-level "api" objects.
class ApiServiceLists {
 public:
  explicit ApiServiceLists(std::string_view text) : text_(text) {}
  void Open(std::vector<text::Frame>& stack) {
    text::Frame& frame = stack.back();
    if (stack.size() == 2 && frame.kind == '{' && frame.keyed && SameWordIgnoringCase(frame.key.of(text_), "api")) {
      frame.mark = kApiMark;
    }
  }
  void Close(std::vector<text::Frame>&, std::size_t) {}
  void OnMember(std::vector<text::Frame>& stack, const text::Member& member) {
    if (stack.size() != 2 || stack.back().mark != kApiMark) return;
    if (!SameWordIgnoringCase(member.key.of(text_), "services")) return;
    if (member.value >= text_.size() || text_[member.value] != '[') return;
    const std::size_t close = text::MatchingClose(text_, member.value);
    if (close != npos) found.push_back({member.value, close + 1});
  }

  std::vector<text::Span> found;

 private:
  static constexpr std::size_t kApiMark = 1;
  std::string_view text_;
};

// New ports written over digits of a text, the changes coming in text order. They are only
// noted while none makes the text longer, so that the text can then be edited where it lies;
// the first that does starts a copy that takes each later change as it comes, so a text of
// millions of taken ports never holds a list of them.
class PortEdits {
 public:
  explicit PortEdits(std::string_view text) : text_(text) {}

  void Change(text::Span digits, std::uint16_t port) {
    char buffer[5];
    const std::string_view written = PortText(port, buffer);
    growth_ += static_cast<std::ptrdiff_t>(written.size()) - static_cast<std::ptrdiff_t>(digits.size());
    ++count_;
    if (!copying_ && written.size() > digits.size()) StartCopy();
    if (copying_) {
      Write(digits, written);
    } else {
      noted_.push_back({digits.begin, static_cast<std::uint32_t>(digits.size()), port});
    }
  }

  // How much longer the changes so far make the text (negative: shorter).
  std::ptrdiff_t Growth() const { return growth_; }
  bool empty() const { return count_ == 0; }

  // `text` is the text given at construction; it becomes the edited one.
  void ApplyTo(std::string& text) {
    if (count_ == 0) return;
    if (copying_) {
      out_.append(text_.substr(copied_));
      text.swap(out_);
      return;
    }
    // Writing never ahead of reading.
    std::size_t write = 0;
    std::size_t read = 0;
    const auto keep = [&](std::size_t upTo) {
      if (write != read) std::char_traits<char>::move(&text[write], &text[read], upTo - read);
      write += upTo - read;
      read = upTo;
    };
    for (const Noted& change : noted_) {
      keep(change.begin);
      char buffer[5];
      const std::string_view written = PortText(change.port, buffer);
      std::char_traits<char>::copy(&text[write], written.data(), written.size());
      write += written.size();
      read = change.begin + change.length;
    }
    keep(text.size());
    text.resize(write);
  }

 private:
  struct Noted {
    std::size_t begin;
    std::uint32_t length;
    std::uint16_t port;
  };

  static std::string_view PortText(std::uint16_t port, char (&buffer)[5]) {
    std::size_t n = 0;
    for (std::uint32_t rest = port; rest != 0 || n == 0; rest /= 10) buffer[n++] = static_cast<char>('0' + rest % 10);
    std::reverse(buffer, buffer + n);
    return std::string_view(buffer, n);
  }

  void StartCopy() {
    copying_ = true;
    // A change adds at most four characters, and the port numbers the core listens on lie at
    // least eight apart ("port":1,), so this holds the whole result: a buffer of many
    // megabytes grown past its capacity would be copied again.
    out_.reserve(text_.size() + text_.size() / 2 + 8);
    for (const Noted& change : noted_) {
      char buffer[5];
      Write({change.begin, change.begin + change.length}, PortText(change.port, buffer));
    }
    noted_.clear();
    noted_.shrink_to_fit();
  }

  void Write(text::Span digits, std::string_view port) {
    out_.append(text_.substr(copied_, digits.begin - copied_));
    out_ += port;
    copied_ = digits.end;
  }

  std::string_view text_;
  std::vector<Noted> noted_;
  std::string out_;
  std::size_t copied_ = 0;
  bool copying_ = false;
  std::size_t count_ = 0;
  std::ptrdiff_t growth_ = 0;
};

// The ports the core listens on: the digits of every inbound's own "port" member, and those of
// each "listen" address written with a loopback port ("127.0.0.1:10085", the API's). An
// outbound's server port, a port inside an inbound's settings or a destination such as a
// "redirect" is where traffic goes, not a listener: taken there means someone is listening,
// which is what the user meant.
class ListeningPorts {
 public:
  ListeningPorts(std::string_view text, const PortQuestions& ports, PortEdits& inboundEdits)
      : text_(text), ports_(ports), inboundEdits_(inboundEdits) {}
  void Open(std::vector<text::Frame>&) {}
  void Close(std::vector<text::Frame>&, std::size_t) {}
  void OnMember(std::vector<text::Frame>& stack, const text::Member& member) {
    const std::string_view key = member.key.of(text_);
    if (key == "port") {
      if (!text::InTopLevelArrayElement(text_, stack, "inbounds")) return;
      const text::Span digits = text::DigitsAt(text_, member.value);
      // The inbounds' ports are asked about and changed as they come.
      if (digits.size() == 0) return;
      if (const std::uint16_t port = NewPort(digits); port != 0) inboundEdits_.Change(digits, port);
    } else if (key == "listen") {
      // The inbound ports changed so far all lie before these digits.
      const text::Span digits = LoopbackPortAt(member.value);
      if (digits.size() > 0) listen_.push_back({digits, inboundEdits_.Growth()});
    }
  }

  // The listen addresses, asked about after every inbound port. False when a number does not
  // fit in 32 bits.
  bool Finish() {
    for (const Listen& listen : listen_) {
      if (const std::uint16_t port = NewPort(listen.digits); port != 0) {
        const auto begin = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(listen.digits.begin) + listen.shift);
        listenMoves.push_back({{begin, begin + listen.digits.size()}, port});
      }
    }
    return !abandoned_;
  }

  struct Move {
    text::Span digits;  // in the text with the inbound ports changed
    std::uint16_t port;
  };
  std::vector<Move> listenMoves;

 private:
  struct Listen {
    text::Span digits;
    std::ptrdiff_t shift;  // what the inbound ports before them add to the text
  };

  // The free port the digits move to; 0 when they stay.
  std::uint16_t NewPort(text::Span digits) {
    if (abandoned_) return 0;
    const auto number = text::ReadInt32Digits(digits.of(text_));
    if (!number) {
      abandoned_ = true;
      return 0;
    }
    if (*number < 1 || *number > 65535 || ports_.isPortFree(*number)) return 0;
    return ports_.findFreePort();
  }

  // 127\.0\.0\.1\s*:\s*(\d+) at the start of the string value at `at`: the digits, else empty.
  text::Span LoopbackPortAt(std::size_t at) const {
    static constexpr std::string_view kLoopback = "\"127.0.0.1";
    if (text_.compare(at, kLoopback.size(), kLoopback) != 0) return {};
    std::size_t i = text::SkipSpace(text_, at + kLoopback.size());
    if (i >= text_.size() || text_[i] != ':') return {};
    return text::DigitsAt(text_, text::SkipSpace(text_, i + 1));
  }

  std::string_view text_;
  const PortQuestions& ports_;
  PortEdits& inboundEdits_;
  std::vector<Listen> listen_;
  bool abandoned_ = false;
};

// The port of the first element of "inbounds" whose own "protocol" member is "http".
class HttpInbound {
 public:
  explicit HttpInbound(std::string_view text) : text_(text) {}
  void Open(std::vector<text::Frame>& stack) {
    if (inbound_ == npos && text::InTopLevelArrayElement(text_, stack, "inbounds")) {
      inbound_ = stack.size();
      http_ = false;
      digits_ = {};
    }
  }
  void Close(std::vector<text::Frame>& stack, std::size_t) {
    if (stack.size() != inbound_) return;
    inbound_ = npos;
    if (http_ && digits_.size() > 0 && !port) port = text::ReadPort(digits_.of(text_));
  }
  void OnMember(std::vector<text::Frame>& stack, const text::Member& member) {
    if (stack.size() != inbound_ || port) return;
    const std::string_view key = member.key.of(text_);
    if (key == "protocol") http_ = text::StringValueIs(text_, member.value, "http");
    if (key == "port") digits_ = text::DigitsAt(text_, member.value);
  }

  std::optional<std::uint16_t> port;

 private:
  std::string_view text_;
  std::size_t inbound_ = npos;  // depth of the inbound being read
  bool http_ = false;
  text::Span digits_;
};

// Position after the "log" member's value and the white space after it, or nothing. The text is
// read as the core reads it: its comments count as white space.
std::optional<std::size_t> AfterLogMember(std::string_view text) {
  // "log"\s*:\s*\{
  static constexpr std::string_view kLog = "\"log\"";
  text::CommentWalk read(text);
  std::size_t open = npos;
  for (std::size_t key = read.Find(kLog); key != npos;) {
    std::size_t stop = read.SkipSpace(key + kLog.size());
    if (stop < text.size() && text[stop] == ':') {
      stop = read.SkipSpace(stop + 1);
      if (stop < text.size() && text[stop] == '{') {
        open = stop;
        break;
      }
    }
    // Between the key and where the reading stopped lie only a colon, white space and comments,
    // so the next key cannot start there unless the reading stopped right after this one.
    key = read.Find(kLog, stop > key + kLog.size() ? stop : key + 1);
  }
  if (open == npos) return std::nullopt;
  int depth = 1;
  bool inString = false;
  std::size_t i = open + 1;
  text::Span comment = read.After(i);
  for (; i < text.size() && depth > 0; ++i) {
    if (i >= comment.begin) {
      // A comment is blank to the core: step over it (an escape may have taken its first byte).
      i = std::max(i, comment.end);
      comment = read.After(i);
      if (i >= text.size()) break;
      if (i >= comment.begin) {
        --i;
        continue;
      }
    }
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      inString = !inString;
    } else if (!inString && c == '{') {
      ++depth;
    } else if (!inString && c == '}') {
      --depth;
    }
  }
  if (depth > 0) return std::nullopt;
  for (comment = read.After(i); i < text.size();) {
    if (i >= comment.begin) {
      // A comment that runs to the end of the text would take in what is inserted after it.
      if (comment.end >= text.size()) break;
      i = std::max(i, comment.end);
      comment = read.After(i);
    } else if (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n') {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

bool IsBalancedJson(std::string_view written) {
  // A brace in a comment is no brace to the core.
  const text::CommentFree reading(written);
  const std::string_view text = reading.text();
  bool escaped = false;
  bool inString = false;
  long braces = 0;
  long brackets = 0;
  for (const char c : text) {
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\') {
      escaped = true;
      continue;
    }
    if (c == '"') {
      inString = !inString;
      continue;
    }
    if (inString) continue;
    if (c == '{') ++braces;
    if (c == '}') --braces;
    if (c == '[') ++brackets;
    if (c == ']') --brackets;
    if (braces < 0 || brackets < 0) return false;
  }
  return braces == 0 && brackets == 0 && !inString;
}

namespace {

// Each rung reads the port of the inbound it identified: the one tagged "in_proxy", the one
// whose protocol is socks, else the first inbound that declares no other protocol.
const std::vector<text::SocksRung>& ProxySocksRungs() {
  static const std::vector<text::SocksRung> rungs = {
      {text::SocksRungKind::kTag, {"in_proxy"}},
      {text::SocksRungKind::kProtocolObject},
      {text::SocksRungKind::kInboundsElement},
  };
  return rungs;
}

}  // namespace

std::uint16_t SocksPortOf(std::string_view text) {
  const auto& rungs = ProxySocksRungs();
  for (const auto& digits : text::SocksPortDigits(text, rungs)) {
    if (!digits) continue;
    // A number beyond 65535 names no port: that rung counts as not matching.
    if (const auto port = text::ReadPort(digits->of(text))) return *port;
  }
  return kDefaultSocksPort;
}

std::optional<LocalInbound> LocalProxyInbound(std::string_view written) {
  // A commented-out inbound listens nowhere.
  const text::CommentFree reading(written);
  const std::string_view text = reading.text();
  const auto& rungs = ProxySocksRungs();
  for (const auto& digits : text::SocksPortDigits(text, rungs)) {
    if (!digits) continue;
    // Port 0 is no listener.
    const auto port = text::ReadPort(digits->of(text));
    if (port && *port != 0) return LocalInbound{LocalProxyKind::kSocks, *port};
  }
  HttpInbound http(text);
  text::WalkMembers(text, http);
  if (http.port && *http.port != 0) return LocalInbound{LocalProxyKind::kHttp, *http.port};
  return std::nullopt;
}

PortMove MoveTakenPorts(std::string& text, const PortQuestions& ports) {
  // The inbounds' "port" members, then the loopback listen addresses, both read in one walk of
  // the text as the core reads it (a commented-out inbound listens nowhere). The inbound ports
  // change as the walk meets them, the listen addresses after, in the text so changed.
  PortEdits inbound(text);
  std::vector<ListeningPorts::Move> loopback;
  {
    const text::CommentFree reading(text);
    ListeningPorts listening(reading.text(), ports, inbound);
    text::WalkMembers(reading.text(), listening);
    if (!listening.Finish()) return PortMove::kAbandoned;
    loopback.swap(listening.listenMoves);
  }
  if (inbound.empty() && loopback.empty()) return PortMove::kUnchanged;
  inbound.ApplyTo(text);
  PortEdits listen(text);
  for (const ListeningPorts::Move& move : loopback) listen.Change(move.digits, move.port);
  listen.ApplyTo(text);
  return PortMove::kChanged;
}

bool AddStatsMembers(std::string& text) {
  // Most texts hold no policy of their own: then the first brace, the two keys and the comma
  // after the brace are all that is read, through the comments without a blanked copy.
  text::CommentWalk walk(text);
  const std::size_t brace = walk.Find('{');
  if (brace == npos) return false;
  const bool hasStats = walk.Find("\"stats\"") != npos;
  const bool hasPolicy = walk.Find("\"policy\"") != npos;
  std::optional<text::CommentFree> reading;
  text::TextEdits edits;
  if (hasPolicy) {
    // A policy of the user's own still has to switch the outbound counters on.
    reading.emplace(text);
    PolicyReader policy(reading->text());
    text::WalkMembers(reading->text(), policy);
    policy.AddMissingKeys(edits);
  }
  std::string top;
  if (!hasPolicy) top += kPolicyMember;
  if (!hasStats) top += kStatsMember;
  if (!top.empty()) {
    // The comma rule as judged on the blanked text: past the comments, a byte that cannot start
    // one is read alike in both; the rare other case takes the copy.
    const std::size_t next = walk.SkipSpace(brace + 1);
    if (reading || (next < text.size() && (text[next] == '/' || text[next] == '#'))) {
      if (!reading) reading.emplace(text);
      edits.InsertMember(reading->text(), brace + 1, top);
    } else {
      const bool closes = next >= text.size() || text[next] == '}' || text[next] == ']';
      edits.Insert(brace + 1, closes ? text::WithoutTrailingComma(top) : top);
    }
  }
  if (edits.empty()) return false;
  reading.reset();
  // Room for the API member that usually follows.
  text = edits.Apply(text, 512);
  return true;
}

bool HasApiMember(std::string_view text) {
  // "api"\s*:\s*
  static constexpr Field kApi{"\"api\"", Value::kColon};
  text::CommentWalk read(text);
  for (std::size_t key = read.Find(kApi.key); key != npos;) {
    const std::size_t colon = read.SkipSpace(key + kApi.key.size());
    if (colon < text.size() && text[colon] == ':') return true;
    // Only white space and comments lie between the key and where the reading stopped.
    key = read.Find(kApi.key, colon > key + kApi.key.size() ? colon : key + 1);
  }
  return false;
}

std::uint16_t ChooseApiPort(const PortQuestions& ports) {
  if (ports.isPortFree(kDefaultApiPort)) return kDefaultApiPort;
  const std::uint16_t port = ports.findFreePort();
  return port != 0 ? port : kDefaultApiPort;
}

bool InsertApiMember(std::string& text, std::uint16_t port, ApiServices services) {
  if (const auto at = AfterLogMember(text)) {
    text::InsertAt(text, *at, "," + ApiMemberBody(port, services));
    return true;
  }
  const std::size_t brace = text::CommentWalk(text).Find('{');
  if (brace == npos) return false;
  text::InsertMember(text, brace + 1, ApiMemberBody(port, services) + ",");
  return true;
}

bool LimitApiToStats(std::string& text) {
  std::vector<text::Span> found;
  {
    // Comments are blanked in place, so the spans found in the reading are spans of the text.
    const text::CommentFree reading(text);
    ApiServiceLists lists(reading.text());
    text::WalkMembers(reading.text(), lists);
    found = std::move(lists.found);
  }
  bool changed = false;
  // From the back, so the spans still ahead stay where they were found.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (it->of(text) == kStatsServiceOnly) continue;
    text.replace(it->begin, it->size(), kStatsServiceOnly);
    changed = true;
  }
  return changed;
}

}  // namespace corvane
