#include "core/text/socks_inbound.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "core/text/comments.h"
#include "core/text/structure.h"

namespace corvane::text {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::size_t kNoRank = std::numeric_limits<std::size_t>::max();

enum class FactKind { kTag, kSocksProtocol, kOtherProtocol, kPort };

// One member of interest, directly inside the object being read.
struct Fact {
  FactKind kind;
  std::size_t begin;  // the key's opening quote
  std::size_t end;    // after the value
  Span value;         // tag: the string's characters; port: the digits
};

struct Best {
  std::size_t rank = kNoRank;  // position of the identifying member
  Span digits;
};

class Ladder {
 public:
  Ladder(std::string_view text, const std::vector<SocksRung>& rungs)
      : text_(text), rungs_(rungs), best_(rungs.size()), window_(PortWindow(rungs)) {}

  void Open(std::vector<Frame>& stack) {
    stack.back().mark = facts_.size();
    runStart_ = npos;
  }

  void Close(std::vector<Frame>& stack, std::size_t) {
    const Frame& frame = stack.back();
    if (frame.mark == facts_.size()) return;  // nothing of interest inside
    const Frame* parent = stack.size() >= 2 ? &stack[stack.size() - 2] : nullptr;
    const bool inboundsElement = frame.kind == '{' && parent != nullptr && parent->kind == '[' && parent->keyed &&
                                 parent->key.of(text_) == "inbounds";
    Judge(frame.mark, inboundsElement, frame.open);
    facts_.resize(frame.mark);
    runStart_ = npos;
  }

  void OnMember(std::vector<Frame>&, const Member& member) {
    const std::string_view key = member.key.of(text_);
    const std::size_t v = member.value;
    if (key == "port") {
      const Span digits = DigitsAt(text_, v);
      if (digits.size() > 0) AddPort({FactKind::kPort, member.quote, digits.end, digits});
    } else if (key == "protocol") {
      runStart_ = npos;
      if (v >= text_.size() || text_[v] != '"') return;
      if (StringValueIs(text_, v, "socks")) {
        facts_.push_back({FactKind::kSocksProtocol, member.quote, v + 7, {}});
      } else {
        facts_.push_back({FactKind::kOtherProtocol, member.quote, v, {}});
      }
    } else if (key == "tag") {
      runStart_ = npos;
      if (v >= text_.size() || text_[v] != '"') return;
      const std::size_t close = text_.find('"', v + 1);
      if (close == npos) return;
      facts_.push_back({FactKind::kTag, member.quote, close + 1, {v + 1, close}});
    }
  }

  // Members outside every object form one more group, judged at the end.
  std::vector<std::optional<Span>> Finish() {
    Judge(0, false, 0);
    std::vector<std::optional<Span>> answers;
    for (const Best& best : best_) {
      answers.push_back(best.rank == kNoRank ? std::nullopt : std::optional<Span>(best.digits));
    }
    return answers;
  }

 private:
  // How far before the latest of a run of ports another port of that run can still be the one
  // a "port, then protocol" rung answers with: its largest gap.
  static std::size_t PortWindow(const std::vector<SocksRung>& rungs) {
    std::size_t window = 0;
    for (const SocksRung& rung : rungs) {
      if (rung.kind == SocksRungKind::kPortThenProtocol && rung.maxGap) window = std::max(window, *rung.maxGap);
    }
    return window;
  }

  // Of a run of ports with nothing else of interest between them, only the first (the port
  // after a member), the last (the port before one) and those within the window of the last
  // can answer a rung: the others are dropped, a batch at a time, so that an object of millions
  // of ports keeps a short list.
  void AddPort(const Fact& port) {
    if (runStart_ == npos) {
      runStart_ = facts_.size();
      checkAt_ = runStart_ + 1 + 2 * kDropBatch;
    }
    facts_.push_back(port);
    if (facts_.size() < checkAt_) return;
    checkAt_ = facts_.size() + kDropBatch;
    const std::size_t firstMiddle = runStart_ + 1;
    std::size_t stale = firstMiddle;
    while (stale + 1 < facts_.size() && facts_[stale].end + window_ < port.begin) ++stale;
    if (stale - firstMiddle >= kDropBatch) {
      facts_.erase(facts_.begin() + static_cast<std::ptrdiff_t>(firstMiddle),
                   facts_.begin() + static_cast<std::ptrdiff_t>(stale));
    }
  }

  void Offer(std::size_t rung, std::size_t rank, Span digits) {
    if (rank < best_[rung].rank) best_[rung] = {rank, digits};
  }

  // The object's port for a member at [begin, end): the first port after it, else the nearest
  // one before it.
  std::optional<Span> PortAround(std::size_t from, std::size_t begin, std::size_t end) const {
    const Fact* before = nullptr;
    for (std::size_t i = from; i < facts_.size(); ++i) {
      const Fact& f = facts_[i];
      if (f.kind != FactKind::kPort) continue;
      if (f.begin >= end) return f.value;
      if (f.end <= begin) before = &f;
    }
    if (before) return before->value;
    return std::nullopt;
  }

  bool TagListed(const SocksRung& rung, const Fact& fact) const {
    for (const std::string_view tag : rung.tags) {
      if (!tag.empty() && fact.value.of(text_) == tag) return true;
    }
    return false;
  }

  // The facts from `from` on are the direct members of one object.
  void Judge(std::size_t from, bool inboundsElement, std::size_t open) {
    if (from >= facts_.size()) return;
    for (std::size_t r = 0; r < rungs_.size(); ++r) {
      const SocksRung& rung = rungs_[r];
      switch (rung.kind) {
        case SocksRungKind::kTag:
          for (std::size_t i = from; i < facts_.size(); ++i) {
            if (facts_[i].kind != FactKind::kTag || !TagListed(rung, facts_[i])) continue;
            if (const auto port = PortAround(from, facts_[i].begin, facts_[i].end)) Offer(r, facts_[i].begin, *port);
            break;
          }
          break;
        case SocksRungKind::kProtocolObject:
          for (std::size_t i = from; i < facts_.size(); ++i) {
            if (facts_[i].kind != FactKind::kSocksProtocol) continue;
            if (const auto port = PortAround(from, facts_[i].begin, facts_[i].end)) Offer(r, facts_[i].begin, *port);
            break;
          }
          break;
        case SocksRungKind::kProtocolThenPort:
          NearestPairs(r, from, FactKind::kSocksProtocol, FactKind::kPort, false);
          break;
        case SocksRungKind::kPortThenProtocol:
          NearestPairs(r, from, FactKind::kPort, FactKind::kSocksProtocol, true);
          break;
        case SocksRungKind::kInboundsElement: {
          if (!inboundsElement) break;
          const Fact* port = nullptr;
          bool otherProtocol = false;
          for (std::size_t i = from; i < facts_.size(); ++i) {
            if (facts_[i].kind == FactKind::kOtherProtocol) otherProtocol = true;
            if (facts_[i].kind == FactKind::kPort && port == nullptr) port = &facts_[i];
          }
          if (port != nullptr && !otherProtocol) Offer(r, open, port->value);
          break;
        }
      }
    }
  }

  // Each head in order with the nearest tail after it; the first within the gap answers.
  void NearestPairs(std::size_t r, std::size_t from, FactKind headKind, FactKind tailKind, bool captureHead) {
    const SocksRung& rung = rungs_[r];
    std::size_t tail = from;
    for (std::size_t h = from; h < facts_.size(); ++h) {
      const Fact& head = facts_[h];
      if (head.kind != headKind) continue;
      if (tail < h) tail = h;
      while (tail < facts_.size() && (facts_[tail].kind != tailKind || facts_[tail].begin < head.end)) ++tail;
      if (tail >= facts_.size()) return;  // no later head has a tail either
      const Fact& found = facts_[tail];
      if (rung.maxGap && found.begin - head.end > *rung.maxGap) continue;
      Offer(r, head.begin, captureHead ? head.value : found.value);
      return;
    }
  }

  std::string_view text_;
  const std::vector<SocksRung>& rungs_;
  std::vector<Best> best_;
  std::vector<Fact> facts_;
  std::size_t window_;
  std::size_t runStart_ = npos;  // index of the first port of the run facts_ ends with
  std::size_t checkAt_ = 0;      // size of facts_ at which the run is next thinned
  static constexpr std::size_t kDropBatch = 64;
};

}  // namespace

std::vector<std::optional<Span>> SocksPortDigits(std::string_view text, const std::vector<SocksRung>& rungs) {
  // A commented-out inbound is no inbound to the core.
  const CommentFree read(text);
  Ladder ladder(read.text(), rungs);
  WalkMembers(read.text(), ladder);
  return ladder.Finish();
}

}  // namespace corvane::text
