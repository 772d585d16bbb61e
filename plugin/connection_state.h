#ifndef CORVANE_PLUGIN_CONNECTION_STATE_H_
#define CORVANE_PLUGIN_CONNECTION_STATE_H_
// Whether a connection is up, since when, and the generation that lets a connect in flight
// notice that a stop or restart overtook it.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace corvane::plugin {

class ConnectionState {
 public:
  bool Active() const { return vpn_active_.load(); }
  void SetActive(bool active) { vpn_active_.store(active); }
  // Clears the flag; whether it was set.
  bool TakeActive() { return vpn_active_.exchange(false); }

  // Steady-clock nanoseconds of the last successful connect; 0 when none.
  std::int64_t StartedAt() const { return connect_started_at_.load(); }
  void MarkStartedNow() { connect_started_at_.store(NowNs()); }
  void ClearStarted() { connect_started_at_.store(0); }

  std::uint64_t Generation() const { return connect_generation_.load(); }
  // A stop or restart begins: connects in flight are overtaken. The new generation.
  std::uint64_t Overtake() { return ++connect_generation_; }

  static std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  std::atomic<bool> vpn_active_{false};
  std::atomic<std::int64_t> connect_started_at_{0};
  std::atomic<std::uint64_t> connect_generation_{0};
};

}  // namespace corvane::plugin

#endif  // CORVANE_PLUGIN_CONNECTION_STATE_H_
