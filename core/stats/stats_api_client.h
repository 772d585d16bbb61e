#pragma once
// The core's statistics API called in process: one QueryStats call per poll over one HTTP/2
// connection kept for the session, instead of a new "xray.exe api statsquery" each second.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/grpc/unary_call.h"
#include "core/stats/stats_parsers.h"

namespace corvane {

namespace probe {
class Channel;
}

class StatsApiClient {
 public:
  static constexpr std::uint32_t kCallLimitMs = 3000;

  enum class Outcome { kOk, kUnreachable, kError };
  struct Answer {
    Outcome outcome = Outcome::kUnreachable;
    std::map<std::string, std::int64_t> counters;
    std::string reason;  // what failed, for the log
  };

  // `address` as the configuration names the API, "host:port". Only a loopback host can be
  // dialled here (the socket seam connects to 127.0.0.1 only); any other is kUnreachable.
  explicit StatsApiClient(std::string address);
  ~StatsApiClient();
  StatsApiClient(const StatsApiClient&) = delete;
  StatsApiClient& operator=(const StatsApiClient&) = delete;

  // One QueryStats {pattern: "", reset: false}, within limitMs from the start, connect included.
  // A kept connection that turns out dead is replaced once within the same call.
  Answer Query();
  const std::string& Address() const { return address_; }
  // A loopback address with a port: something this client can dial at all.
  bool Dialable() const { return port_ != 0; }

  std::uint32_t limitMs = kCallLimitMs;  // tests shorten it

 private:
  // kOk and kError come from a server that answered; kUnreachable covers the connection.
  Answer CallOnce(bool fresh, std::chrono::steady_clock::time_point deadline, bool& retry);

  std::string address_;
  std::uint16_t port_ = 0;
  std::unique_ptr<probe::Channel> channel_;
  std::unique_ptr<grpc::ClientConnection> connection_;
};

// One engine's statistics for one session: the API in process while it answers; after the
// first call that fails, "xray.exe api statsquery" (`command`) for the rest of the session,
// with one line to `log` saying so. Until the API first answers, a port nobody listens on yet
// is asked again for kStartupPolls polls (no totals then) before the command takes over.
class SessionTrafficQuery {
 public:
  // Polls in which a core still starting may not have opened its API yet.
  static constexpr int kStartupPolls = 10;

  using CommandQuery = std::function<std::optional<TrafficTotals>()>;
  using Log = std::function<void(const std::string&)>;

  // `sessionGoesOn` tells a failure of the API from the end of the session (Xray killed under
  // the call): only the first means a fallback.
  SessionTrafficQuery(std::string apiAddress, CommandQuery command, Log log, std::function<bool()> sessionGoesOn);
  // The totals of this poll; nothing when neither way read them.
  std::optional<TrafficTotals> Poll();
  bool UsingCommand() const { return !api_; }
  StatsApiClient* Api() { return api_.get(); }

 private:
  std::unique_ptr<StatsApiClient> api_;
  CommandQuery command_;
  Log log_;
  std::function<bool()> sessionGoesOn_;
  bool answered_ = false;
  int unreachableAtStart_ = 0;
};

}  // namespace corvane
