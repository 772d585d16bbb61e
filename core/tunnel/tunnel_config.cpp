#include "core/tunnel/tunnel_config.h"

#include "core/stats/stats_policy.h"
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

// Inserts right after the first "{" of the text; false when it has none.
bool InsertAfterFirstBrace(std::string& text, std::string_view block) {
  const std::size_t brace = text.find('{');
  if (brace == npos) return false;
  text::InsertMember(text, brace + 1, block);
  return true;
}

// The block's span [S, E) including its separator, or nothing when it cannot be removed safely.
bool MetaBlockSpan(const std::string& config, std::size_t key, std::size_t& start, std::size_t& end) {
  start = key;
  while (start > 0 && IsBlockSpace(config[start - 1])) --start;
  const bool tookComma = start > 0 && config[start - 1] == ',';
  if (tookComma) --start;

  // Only an object value is removed: with any other value the first "{" further on belongs to
  // a different member, and cutting up to its end would corrupt the configuration.
  std::size_t open = key + kMetaKey.size();
  while (open < config.size() && IsBlockSpace(config[open])) ++open;
  if (open >= config.size() || config[open] != ':') return false;
  ++open;
  while (open < config.size() && IsBlockSpace(config[open])) ++open;
  if (open >= config.size() || config[open] != '{') return false;

  // Braces inside the block's strings ("a}b", "x\"}") do not count.
  const std::size_t close = text::MatchingClose(config, open);
  if (close == npos) return false;
  end = close + 1;
  while (end < config.size() && IsBlockSpace(config[end])) ++end;
  if (!tookComma && end < config.size() && config[end] == ',') ++end;
  return true;
}

}  // namespace

TunnelMeta ParseTunnelMeta(std::string& config) {
  TunnelMeta meta;
  const std::size_t key = text::FindText(config, kMetaKey);
  if (key == npos) return meta;

  // "panelHost"\s*:\s*"([^"]+)"   (case-insensitive)
  static constexpr Field kPanelHost{"\"panelHost\"", Value::kQuoted, {}, true};
  if (const auto found = text::FindField(config, kPanelHost)) meta.panelHost = std::string(found->capture.of(config));

  // "bypassSubnets"\s*:\s*\[([^\]]*)\]   (case-insensitive); then each string of the list.
  // Quotes pair from the left, so an empty string between two entries is skipped instead of
  // pairing its closing quote with the next entry's opening one.
  static constexpr Field kBypass{"\"bypassSubnets\"", Value::kBracketList, {}, true};
  if (const auto found = text::FindField(config, kBypass)) {
    const std::string_view list = found->capture.of(config);
    for (const text::Span& entry : text::QuotedStrings(list)) meta.bypassSubnets.emplace_back(entry.of(list));
  }

  std::size_t start = 0;
  std::size_t end = 0;
  if (MetaBlockSpan(config, key, start, end)) config.erase(start, end - start);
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

  const std::size_t routing = mayHaveRouting ? text::FindText(config, "\"routing\"") : npos;
  if (routing == npos) {
    return InsertAfterFirstBrace(config, std::string(kRoutingHead) + rulesLast + std::string(kRoutingTail));
  }
  const std::size_t rulesKey = text::FindText(config, "\"rules\"", routing);
  if (rulesKey == npos) {
    const std::size_t brace = config.find('{', routing);
    if (brace == npos) return false;
    text::InsertMember(config, brace + 1, std::string(kRulesHead) + rulesLast + std::string(kRulesTail));
    return true;
  }
  const std::size_t bracket = config.find('[', rulesKey);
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
  const std::string serverAddress = FindServerAddress(config, err);
  RewriteFacts facts(config);
  text::WalkMembers(config, facts);

  // The listen values, the top blocks and the policy keys go in together, in one copy. The
  // inserted texts hold none of the words tested here, so testing the configuration as given
  // answers as testing the text step by step would.
  text::TextEdits inserts;  // a handful, at most
  const std::size_t brace = config.find('{');
  const unsigned present =
      text::FindQuotedWords(config, {"\"stats\"", "\"policy\"", "\"api\"", "\"dns\"", "\"routing\""});
  const bool hasPolicy = (present & 2u) != 0;
  if (brace != npos) {
    // Each block goes right after the first "{", so they end up in the reverse order of the steps.
    std::string top;
    const bool addDns = (present & 8u) == 0;
    if (addDns) top += kDnsBlock;
    if ((present & 4u) == 0) top += kApiBlock;
    if (!hasPolicy) top += kPolicyBlock;
    if ((present & 1u) == 0) top += kStatsBlock;
    if (!top.empty()) inserts.InsertMember(config, brace + 1, top);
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
  std::string result;
  result.reserve(config.size() + inserts.Size() + spare + listenGrowth);
  std::size_t copied = 0;
  std::size_t next = 0;
  const auto insertUpTo = [&](std::size_t at) {
    for (; next < inserts.Count() && inserts.At(next).begin <= at; ++next) {
      result.append(config, copied, inserts.At(next).begin - copied);
      copied = inserts.At(next).begin;
      result += inserts.At(next).with;
    }
  };
  text::ForEachField(config, kLoopbackV6Listen, [&](const text::Found& found) {
    insertUpTo(found.match.begin);
    result.append(config, copied, found.match.begin - copied);
    result += kListenReplacement;
    copied = found.match.end;
    return true;
  });
  insertUpTo(npos);
  result.append(config, copied, npos);

  // Neither the inserts nor the listen replacement hold or join into a "routing" key.
  const bool mayHaveRouting = (present & 16u) != 0;
  if (InjectRules(result, serverAddress, directHosts, mayHaveRouting)) {
    err("VPN Service: Added routing rules - VPN server (" + serverAddress +
        ") + app panel -> direct, all other -> proxy");
    log("Xray routing rules injected (api/stats + bypass)");
  } else {
    log("WARNING: failed to inject Xray routing rules (stats will be 0)");
  }

  const std::size_t inbounds = text::FindText(result, "\"inbounds\"");
  if (inbounds != npos && !facts.apiInbound) {
    const std::size_t bracket = result.find('[', inbounds);
    if (bracket != npos) text::InsertMember(result, bracket + 1, kApiInbound);
  }
  return result;
}

}  // namespace corvane
