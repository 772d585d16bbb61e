#ifndef CORVANE_PLUGIN_STATUS_EVENT_H_
#define CORVANE_PLUGIN_STATUS_EVENT_H_
// The status event of "tessarine/status": six texts, the last one the connection state.
#include <flutter/encodable_value.h>

#include <cstdint>
#include <string>

namespace corvane::plugin {

inline constexpr char kConnecting[] = "CONNECTING";
inline constexpr char kConnected[] = "CONNECTED";
inline constexpr char kDisconnected[] = "DISCONNECTED";

flutter::EncodableValue StatusEvent(std::int64_t seconds, std::int64_t upSince, std::int64_t downSince,
                                    std::int64_t up, std::int64_t down, const std::string& state);
// All counters "0".
flutter::EncodableValue ZeroEvent(const std::string& state);
// "[a, b, ...]" for the log; an element that is not a text shows as "?".
std::string DisplayText(const flutter::EncodableValue& event);

}  // namespace corvane::plugin

#endif  // CORVANE_PLUGIN_STATUS_EVENT_H_
