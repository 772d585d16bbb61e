/*
 * Turns the core's statistics into uplink and downlink byte totals. ClassifyCounter picks the
 * counters that count, and Add sums them into the matching total. Proxy mode either parses
 * statsquery text line by line into a map or takes the map from the API, then sums it with
 * SumSessionTraffic. Tunnel mode scans the raw text entry by entry with ParseTunnelTraffic.
 * IsStatsAnswer checks only the outline of an answer, so callers can keep their previous totals
 * when it fails.
 */
#include "core/stats/stats_parsers.h"

#include "core/text/numbers.h"
#include "core/text/scanner.h"

namespace corvane {
namespace {
constexpr std::size_t npos = std::string_view::npos;

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Counters of kind kOther are dropped.
void Add(TrafficTotals& totals, std::string_view name, std::int64_t value) {
  switch (ClassifyCounter(name)) {
    case CounterKind::kUplink:
      totals.uplink = text::SaturatingAdd(totals.uplink, value);
      break;
    case CounterKind::kDownlink:
      totals.downlink = text::SaturatingAdd(totals.downlink, value);
      break;
    case CounterKind::kOther:
      break;
  }
}
}  // namespace

CounterKind ClassifyCounter(std::string_view name) {
  constexpr std::string_view kOutbound = "outbound>>>";
  // The prefix comparison also rejects names shorter than the prefix.
  if (name.compare(0, kOutbound.size(), kOutbound) != 0) return CounterKind::kOther;
  // The tag sits between the prefix and the suffix and is not empty.
  constexpr std::string_view kUp = ">>>traffic>>>uplink";
  constexpr std::string_view kDown = ">>>traffic>>>downlink";
  // The length test demands at least one character of tag. "outbound>>>>>>traffic>>>uplink" is
  // kOther, while "outbound>>>a>>>traffic>>>uplink" is kUplink.
  if (name.size() > kOutbound.size() + kUp.size() && EndsWith(name, kUp)) return CounterKind::kUplink;
  if (name.size() > kOutbound.size() + kDown.size() && EndsWith(name, kDown)) return CounterKind::kDownlink;
  return CounterKind::kOther;
}

// Only the outline is checked: a "stat" key, then a '[' and a later ']'. The entries between them
// are not examined.
bool IsStatsAnswer(std::string_view output) {
  const std::size_t stat = text::FindText(output, "\"stat\"");
  if (stat == npos) return false;
  const std::size_t open = output.find('[', stat);
  return open != npos && output.find(']', open) != npos;
}

// The name and value carry over from line to line, and an entry is stored on a line holding '}'.
// The loop condition also handles the piece after the last newline, which may be empty; start then
// becomes size+1 and the loop ends.
std::map<std::string, std::int64_t> ParseStatsQueryLines(std::string_view output) {
  std::map<std::string, std::int64_t> counters;
  std::string name;
  std::int64_t value = 0;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t stop = text::FindChar(output, '\n', start);
    if (stop == npos) stop = output.size();
    const std::string_view line = output.substr(start, stop - start);
    start = stop + 1;

    // One look at the line finds where its "name" and "value" keys and its first "}" are.
    std::size_t nameKey = npos;
    std::size_t valueKey = npos;
    bool brace = false;
    // One pass per line records the first "name" key, the first "value" key and whether any '}'
    // occurs.
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '}') {
        brace = true;
      } else if (c == '"') {
        if (nameKey == npos && line.compare(i, 6, "\"name\"") == 0) nameKey = i;
        if (valueKey == npos && line.compare(i, 7, "\"value\"") == 0) valueKey = i;
      }
    }

    // The name is taken between the first two quotes after its colon. Resetting value stops a
    // value seen earlier from attaching to this name. A name and value on one line still pair up,
    // because value is read after the name.
    if (nameKey != npos) {
      const std::size_t colon = line.find(':', nameKey);
      const std::size_t open = colon == npos ? npos : line.find('"', colon + 1);
      const std::size_t close = open == npos ? npos : line.find('"', open + 1);
      if (close != npos) {
        name.assign(line.substr(open + 1, close - open - 1));  // keeps the buffer: no allocation per entry
        value = 0;
      }
    }
    if (valueKey != npos) {
      const std::size_t colon = line.find(':', valueKey);
      if (colon != npos) {
        std::string_view rest = line.substr(colon + 1);
        // The value text ends at the first comma; text that does not read as a number gives 0.
        rest = rest.substr(0, rest.find(','));
        value = text::ReadLeadingInt64(rest).value_or(0);
      }
    }
    // A later entry with the same name overwrites the earlier one. A '}' with no pending name
    // stores nothing.
    if (brace && !name.empty()) {
      counters[name] = value;
      name.clear();
      value = 0;
    }
  }
  return counters;
}

TrafficTotals SumSessionTraffic(const std::map<std::string, std::int64_t>& counters) {
  TrafficTotals totals;
  for (const auto& [name, value] : counters) Add(totals, name, value);
  return totals;
}

TrafficTotals ParseTunnelTraffic(std::string_view output) {
  TrafficTotals totals;
  // Fewer than 6 bytes cannot hold "\"stat\"", which is 6 characters long.
  if (output.size() < 6) return totals;
  const std::size_t stat = text::FindText(output, "\"stat\"");
  if (stat == npos) return totals;
  const std::size_t bracket = output.find('[', stat);
  if (bracket == npos) return totals;

  // "name"\s*:\s*"([^"]+)"   and   "value"\s*:\s*(\d+), each within one "{...}" entry
  static constexpr text::Field kName{"\"name\"", text::Value::kQuoted};
  static constexpr text::Field kValue{"\"value\"", text::Value::kDigits};
  // Entries are found with plain loops, and the next "name" key is searched once ahead: an
  // answer of millions of entries costs one pass.
  const char* t = output.data();
  const std::size_t n = output.size();
  std::size_t nextName = text::FindText(output, "\"name\"", bracket + 1);
  std::size_t from = bracket + 1;
  // Each turn takes the next '{' and the first '}' after it; braces are not nested.
  while (true) {
    std::size_t open = from;
    while (open < n && t[open] != '{') ++open;
    if (open >= n) break;
    std::size_t close = open + 1;
    while (close < n && t[close] != '}') ++close;
    if (close >= n) break;
    from = close + 1;
    // nextName is searched again only once it falls behind the current entry, so every search
    // starts further on.
    if (nextName != npos && nextName < open) nextName = text::FindText(output, "\"name\"", open);
    if (nextName == npos) break;       // no entry further on names a counter
    if (nextName > close) continue;    // this one does not
    const std::string_view entry = output.substr(open, close - open + 1);

    // An entry whose name field is not found is skipped; a missing value adds 0.
    const auto name = text::FindField(entry, kName);
    if (!name) continue;
    const std::string_view counter = name->capture.of(entry);
    std::int64_t value = 0;
    if (const auto digits = text::FindField(entry, kValue)) {
      // More digits than 64 bits hold read as 0, like a missing value.
      value = text::ReadLeadingInt64(digits->capture.of(entry)).value_or(0);
    }
    Add(totals, counter, value);
  }
  return totals;
}

}  // namespace corvane
