/*
 * Builds the status event as a list of six strings: five counters written as decimal text, then
 * the state. Also renders any event as a bracketed line for the log. ZeroEvent is StatusEvent with
 * every counter at 0.
 */
#include "plugin/status_event.h"

#include <variant>

namespace corvane::plugin {

using flutter::EncodableList;
using flutter::EncodableValue;

EncodableValue StatusEvent(std::int64_t seconds, std::int64_t upSince, std::int64_t downSince, std::int64_t up,
                           std::int64_t down, const std::string& state) {
  // Counters are sent as text, not integers. For example, StatusEvent(5, 10, 20, 100, 200,
  // "CONNECTED") gives ["5", "10", "20", "100", "200", "CONNECTED"].
  return EncodableValue(EncodableList{
      EncodableValue(std::to_string(seconds)), EncodableValue(std::to_string(upSince)),
      EncodableValue(std::to_string(downSince)), EncodableValue(std::to_string(up)),
      EncodableValue(std::to_string(down)), EncodableValue(state)});
}

EncodableValue ZeroEvent(const std::string& state) { return StatusEvent(0, 0, 0, 0, 0, state); }

std::string DisplayText(const EncodableValue& event) {
  std::string text = "[";
  // A value that is not a list renders as "[]".
  if (const auto* list = std::get_if<EncodableList>(&event)) {
    bool first = true;
    for (const EncodableValue& element : *list) {
      if (!first) text += ", ";
      first = false;
      const auto* s = std::get_if<std::string>(&element);
      text += s ? *s : "?";
    }
  }
  return text + "]";
}

}  // namespace corvane::plugin
