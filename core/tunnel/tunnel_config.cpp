#include "core/tunnel/tunnel_config.h"

#include "core/stats/stats_policy.h"
#include "core/text/comments.h"
#include "core/text/insert.h"
#include "core/text/scanner.h"
#include "core/text/structure.h"
#include "core/tunnel/endpoint_discovery.h"

namespace corvane {
namespace {

using text::Field;
using text::Value;

constexpr std::size_t npos = std::string::npos;

constexpr std::string_view kStatsBlock = "\n\"stats\": {},";
constexpr std::string_view kPolicyBlock =
    "\n\"policy\": { \"system\": { \"statsOutboundUplink\": true, \"statsOutboundDownlink\": true } },";
constexpr std::string_view kApiBlock = "\n\"api\": { \"tag\": \"api\", \"services\": [\"StatsService\"] },";
constexpr std::string_view kDnsBlock = "\n\"dns\": {\n  \"servers\": [\n    \"8.8.8.8\",\n    \"1.1.1.1\"\n  ]\n},";
constexpr std::string_view kRoutingHead = "\n\"routing\": {\n  \"domainStrategy\": \"IPIfNonMatch\",\n  \"rules\": [\n";
constexpr std::string_view kRoutingTail = "  ]\n},";
constexpr std::string_view kRulesHead = "\n  \"rules\": [\n";
constexpr std::string_view kRulesTail = "  ],";
constexpr std::string_view kApiRule =
    "    {\n      \"type\": \"field\",\n      \"inboundTag\": [\"api\"],\n      \"outboundTag\": \"api\"\n    },\n";
constexpr std::string_view kClosingRules =
    "    {\n      \"type\": \"field\",\n      \"ip\": [\"8.8.8.8\", \"1.1.1.1\"],\n      \"outboundTag\": \"direct\"\n    },\n"
    "    {\n      \"type\": \"field\",\n      \"network\": \"tcp,udp\",\n      \"outboundTag\": \"proxy\"\n    },\n";
constexpr std::string_view kApiInbound =
    "\n    {\n      \"tag\": \"api\",\n      \"port\": 10086,\n      \"listen\": \"127.0.0.1\",\n"
    "      \"protocol\": \"dokodemo-door\",\n      \"settings\": { \"address\": \"127.0.0.1\" }\n    },";
constexpr std::string_view kListenReplacement = "\"listen\": \"127.0.0.1\"";

constexpr std::string_view kMetaKey = "\"corvaneMeta\"";

bool IsBlockSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A stretch of text to remove.
struct Cut {
  std::size_t begin;
  std::size_t end;
};

// The stretch holds a comment: `read` is `config` with its comments blanked.
bool HoldsComment(std::string_view config, std::string_view read, std::size_t begin, std::size_t end) {
  return config.compare(begin, end - begin, read.substr(begin, end - begin)) != 0;
}

// The cuts that remove the block whose key is at `key`, in text order: the block with the comma
// that separated it, and the white space between them. Comments around the block stay where
// they are, and so does the line end that closes a "//" comment: the comma is then cut on its
// own. False when the block cannot be removed safely.
bool MetaBlockCuts(std::string_view config, std::string_view read, std::size_t key, std::vector<Cut>& cuts) {
  // Only an object value is removed: with any other value the first "{" further on belongs to
  // a different member, and cutting up to its end would corrupt the configuration.
  std::size_t open = key + kMetaKey.size();
  while (open < read.size() && IsBlockSpace(read[open])) ++open;
  if (open >= read.size() || read[open] != ':') return false;
  ++open;
  while (open < read.size() && IsBlockSpace(read[open])) ++open;
  if (open >= read.size() || read[open] != '{') return false;

  // Braces inside the block's strings ("a}b", "x\"}") and comments do not count.
  const std::size_t close = text::MatchingClose(read, open);
  if (close == npos) return false;

  std::size_t start = key;
  while (start > 0 && IsBlockSpace(read[start - 1])) --start;
  const bool commaBefore = start > 0 && read[start - 1] == ',';
  std::size_t after = close + 1;
  while (after < read.size() && IsBlockSpace(read[after])) ++after;
  const bool commaAfter = !commaBefore && after < read.size() && read[after] == ',';

  Cut block{key, close + 1};
  if (!HoldsComment(config, read, start, key)) block.begin = commaBefore ? start - 1 : start;
  if (!HoldsComment(config, read, close + 1, after)) block.end = commaAfter ? after + 1 : after;
  if (commaBefore && block.begin != start - 1) cuts.push_back({start - 1, start});
  cuts.push_back(block);
  if (commaAfter && block.end != after + 1) cuts.push_back({after, after + 1});
  return true;
}

}  // namespace

TunnelMeta ParseTunnelMeta(std::string& config) {
  TunnelMeta meta;
  // A block or an entry left in a comment is not read, and the cut keeps the text one the core
  // accepts.
  const text::CommentFree reading(config);
  const std::string_view read = reading.text();
  const std::size_t key = text::FindText(read, kMetaKey);
  if (key == npos) return meta;

  // "panelHost"\s*:\s*"([^"]+)"   (case-insensitive)
  static constexpr Field kPanelHost{"\"panelHost\"", Value::kQuoted, {}, true};
  if (const auto found = text::FindField(read, kPanelHost)) meta.panelHost = std::string(found->capture.of(read));

  // "bypassSubnets"\s*:\s*\[([^\]]*)\]   (case-insensitive); then each string of the list.
  // Quotes pair from the left, so an empty string between two entries is skipped instead of
  // pairing its closing quote with the next entry's opening one.
  static constexpr Field kBypass{"\"bypassSubnets\"", Value::kBracketList, {}, true};
  if (const auto found = text::FindField(read, kBypass)) {
    const std::string_view list = found->capture.of(read);
    // Sized once: the entries and their separators never take more room than the list.
    meta.bypassSubnets.reserve(list.size());
    text::ForEachQuotedString(list, [&](text::Span entry) { meta.bypassSubnets.push_back(entry.of(list)); });
  }

  std::vector<Cut> cuts;
  if (MetaBlockCuts(config, read, key, cuts)) {
    for (auto cut = cuts.rbegin(); cut != cuts.rend(); ++cut) config.erase(cut->begin, cut->end - cut->begin);
  }
  return meta;
}

std::string BuildDirectRules(const std::vector<std::string>& hosts) {
  std::string rules;
  for (const std::string& host : hosts) {
    if (!IsUsableHost(host)) continue;
    rules += "    {\n      \"type\": \"field\",\n      \"";
    rules += LooksLikeIPv4(host) || LooksLikeIPv6(host) ? "ip" : "domain";
    rules += "\": [\"";
    rules += host;
    rules += "\"],\n      \"outboundTag\": \"direct\"\n    },\n";
  }
  return rules;
}

namespace {

// InjectRoutingRules, told whether the text can hold a "routing" key at all: a caller that
// already knows it has none spares a walk through the whole text.
bool InjectRules(std::string& config, const std::string& serverAddress, const std::vector<std::string>& directHosts,
                 bool mayHaveRouting) {
  if (serverAddress.empty() && directHosts.empty()) return false;
  std::string rules(kApiRule);
  rules += BuildDirectRules({serverAddress});
  rules += BuildDirectRules(directHosts);
  rules += kClosingRules;
  const std::string rulesLast = text::WithoutTrailingComma(rules);

  // Positions are those of the text as the core reads it, found without a copy of that reading:
  // the searches only go forward, and comments are read only as far as they reach.
  text::CommentWalk read(config);
  const std::size_t routing = mayHaveRouting ? read.Find("\"routing\"") : npos;
  if (routing == npos) {
    // The search for the key may have read comments further on: a new reading for the brace.
    const std::size_t brace = text::CommentWalk(config).Find('{');
    if (brace == npos) return false;
    text::InsertMember(config, brace + 1, std::string(kRoutingHead) + rulesLast + std::string(kRoutingTail));
    return true;
  }
  const std::size_t rulesKey = read.Find("\"rules\"", routing);
  if (rulesKey == npos) {
    const std::size_t brace = read.Find('{', routing);
    if (brace == npos) return false;
    text::InsertMember(config, brace + 1, std::string(kRulesHead) + rulesLast + std::string(kRulesTail));
    return true;
  }
  const std::size_t bracket = read.Find('[', rulesKey);
  if (bracket == npos) return false;
  text::InsertMember(config, bracket + 1, "\n" + rules);
  return true;
}

}  // namespace

bool InjectRoutingRules(std::string& config, const std::string& serverAddress,
                        const std::vector<std::string>& directHosts) {
  return InjectRules(config, serverAddress, directHosts, true);
}

namespace {

// What the rewrite needs to know of the configuration's structure, read in one walk.
class RewriteFacts {
 public:
  explicit RewriteFacts(std::string_view text) : text_(text), policy(text) {}
  void Open(std::vector<text::Frame>& stack) { policy.Open(stack); }
  void Close(std::vector<text::Frame>& stack, std::size_t at) { policy.Close(stack, at); }
  void OnMember(std::vector<text::Frame>& stack, const text::Member& member) {
    policy.OnMember(stack, member);
    if (!apiInbound && member.key.of(text_) == "tag" && text::InTopLevelArrayElement(text_, stack, "inbounds") &&
        text::StringValueIs(text_, member.value, "api")) {
      apiInbound = true;
    }
  }

  std::string_view text_;
  PolicyReader policy;
  bool apiInbound = false;  // an inbound tagged "api": the statistics inbound is there
};

}  // namespace

std::string PrepareTunnelConfig(const std::string& panelHost, const std::string& config,
                                const text::LineSink& err, const text::LineSink& log) {
  // Every search reads the text as the core does; the edits then go into the text as written,
  // at the same positions, so the user's comments stay.
  const text::CommentFree reading(config);
  const std::string_view read = reading.text();
  const std::string serverAddress = FindServerAddress(reading, err);

  // The listen values, the top blocks and the policy keys go in together, in one copy. The
  // inserted texts hold none of the words tested here, so testing the configuration as given
  // answers as testing the text step by step would.
  text::TextEdits inserts;  // a handful, at most
  const std::size_t brace = read.find('{');
  const unsigned present =
      text::FindQuotedWords(read, {"\"stats\"", "\"policy\"", "\"api\"", "\"dns\"", "\"routing\""});
  const bool hasPolicy = (present & 2u) != 0;
  // The walk through the structure is wanted only for a policy of the user's own or an inbound
  // tagged "api"; a text that has no such tag anywhere has no such inbound.
  static constexpr Field kApiTag{"\"tag\"", Value::kOneOf, {"api"}};
  RewriteFacts facts(read);
  if (hasPolicy || ((present & 4u) != 0 && text::FindField(read, kApiTag))) text::WalkMembers(read, facts);
  if (brace != npos) {
    // Each block goes right after the first "{", so they end up in the reverse order of the steps.
    std::string top;
    const bool addDns = (present & 8u) == 0;
    if (addDns) top += kDnsBlock;
    if ((present & 4u) == 0) top += kApiBlock;
    if (!hasPolicy) top += kPolicyBlock;
    if ((present & 1u) == 0) top += kStatsBlock;
    if (!top.empty()) inserts.InsertMember(read, brace + 1, top);
    if (addDns) err("VPN Service: Added DNS block (8.8.8.8, 1.1.1.1)");
  }
  // A policy of the user's own still has to switch the outbound counters on.
  if (hasPolicy) facts.policy.AddMissingKeys(inserts);

  const std::vector<std::string> directHosts{panelHost.empty() ? std::string(kBuiltInPanelHost) : panelHost};
  std::size_t spare = kRoutingHead.size() + kRoutingTail.size() + kApiRule.size() + kClosingRules.size() +
                      kApiInbound.size() + 256 + serverAddress.size();
  for (const std::string& host : directHosts) spare += host.size() + 96;

  // "listen"\s*:\s*"\[::1\]"  -> every match replaced, streamed into the copy with the inserts
  // (an insert at a match's first character goes before it).
  static constexpr Field kLoopbackV6Listen{"\"listen\"", Value::kOneOf, {"[::1]"}};
  // Each match is at least as long as `"listen":"[::1]"` and grows by at most the difference to
  // the replacement, so this bound holds the whole result: growing a buffer of many megabytes past its capacity
  // would copy it once more into fresh pages twice as large.
  constexpr std::size_t kShortestListenMatch = 16;
  const std::size_t listenGrowth =
      config.size() / kShortestListenMatch * (kListenReplacement.size() - kShortestListenMatch);
  // The inserted texts and the replacement hold no comment mark and keep quotes paired, so the
  // result's comments are the text's, read again by the searches that follow.
  std::string result;
  result.reserve(config.size() + inserts.Size() + spare + listenGrowth);
  std::size_t copied = 0;
  const auto copyUpTo = [&](std::size_t at) {
    result.append(config, copied, at - copied);
    copied = at;
  };
  const auto add = [&](std::string_view piece) { result += piece; };
  std::size_t next = 0;
  const auto insertUpTo = [&](std::size_t at) {
    for (; next < inserts.Count() && inserts.At(next).begin <= at; ++next) {
      copyUpTo(inserts.At(next).begin);
      add(inserts.At(next).with);
    }
  };
  text::ForEachField(read, kLoopbackV6Listen, [&](const text::Found& found) {
    insertUpTo(found.match.begin);
    copyUpTo(found.match.begin);
    add(kListenReplacement);
    copied = found.match.end;
    return true;
  });
  insertUpTo(npos);
  copyUpTo(config.size());

  // Neither the inserts nor the listen replacement hold or join into a "routing" key.
  const bool mayHaveRouting = (present & 16u) != 0;
  if (InjectRules(result, serverAddress, directHosts, mayHaveRouting)) {
    err("VPN Service: Added routing rules - VPN server (" + serverAddress +
        ") + app panel -> direct, all other -> proxy");
    log("Xray routing rules injected (api/stats + bypass)");
  } else {
    log("WARNING: failed to inject Xray routing rules (stats will be 0)");
  }

  if (facts.apiInbound) return result;
  text::CommentWalk readResult(result);
  const std::size_t inbounds = readResult.Find("\"inbounds\"");
  if (inbounds != npos) {
    const std::size_t bracket = readResult.Find('[', inbounds);
    if (bracket != npos) text::InsertMember(result, bracket + 1, kApiInbound);
  }
  return result;
}

}  // namespace corvane
