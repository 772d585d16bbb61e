/*
 * Reads the core's traffic counters over its statistics API inside the process, with a per-session
 * fallback to a command. StatsApiClient keeps one loopback channel and one gRPC client connection
 * from poll to poll. Query sets a single deadline, and CallOnce writes the call, reads until the
 * call settles and sends back whatever the connection produces in reply. SessionTrafficQuery owns
 * a client for one session and drops it for good after the first failure that is neither the
 * session ending nor a slow start; the command then serves the later polls.
 */
#include "core/stats/stats_api_client.h"

#include <chrono>

#include "core/grpc/stats_proto.h"
#include "core/proxy/probe_channel.h"
#include "core/text/numbers.h"

namespace corvane {

namespace {

// Size of the stack buffer in CallOnce; each Recv delivers at most this many bytes.
constexpr std::size_t kReadPiece = 16384;

using Clock = std::chrono::steady_clock;

// Only these two literal hosts pass. Any other host, "::1" included, leaves port_ at 0, so
// Dialable is false and Query answers "no loopback address".
bool IsLoopbackHost(const std::string& host) { return host == "127.0.0.1" || host == "localhost"; }

}  // namespace

StatsApiClient::StatsApiClient(std::string address) : address_(std::move(address)) {
  const auto colon = address_.rfind(':');
  if (colon == std::string::npos || !IsLoopbackHost(address_.substr(0, colon))) return;
  const auto port = text::ReadLeadingInt64(std::string_view(address_).substr(colon + 1));
  if (port && *port > 0 && *port <= 65535) port_ = static_cast<std::uint16_t>(*port);
}

StatsApiClient::~StatsApiClient() = default;

StatsApiClient::Answer StatsApiClient::Query() {
  // The deadline is set before any connect, so connecting, sending, receiving and a retry all
  // share the one limitMs.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  if (port_ == 0) {
    Answer answer;
    answer.reason = "no loopback address";
    return answer;
  }
  bool retry = false;
  Answer answer = CallOnce(!channel_, deadline, retry);
  // The second try is forced fresh, and a fresh try never sets retry, so there are at most two
  // attempts.
  if (retry) answer = CallOnce(true, deadline, retry);
  return answer;
}

StatsApiClient::Answer StatsApiClient::CallOnce(bool fresh, Clock::time_point deadline, bool& retry) {
  retry = false;
  Answer answer;
  // Both the old channel and the old connection are released before new ones are built. Setting
  // fresh means Open's bytes go out and a failure here is final.
  if (fresh || !connection_ || !connection_->Reusable()) {
    channel_.reset();
    connection_.reset();
    channel_ = probe::ConnectLoopback(port_, deadline);
    if (!channel_) {
      answer.reason = "cannot connect";
      return answer;
    }
    connection_ = std::make_unique<grpc::ClientConnection>();
    fresh = true;
  }
  std::string out = fresh ? connection_->Open() : std::string();
  out += connection_->StartCall(grpc::kQueryStatsPath, address_, grpc::EncodeQueryStatsRequest("", false));
  char buffer[kReadPiece];
  bool sent = channel_->SendAll(out.data(), out.size(), deadline);
  bool gotBytes = false;
  // A Recv of 0 (closed or past the deadline) ends the loop. A failed send of reply bytes also
  // stops reading after this piece.
  while (sent && connection_->Result().state == grpc::CallResult::State::kPending) {
    const std::size_t n = channel_->Recv(buffer, sizeof buffer, deadline);
    if (n == 0) break;
    gotBytes = true;
    connection_->Feed(std::string_view(buffer, n));
    const std::string replies = connection_->TakeOutput();
    if (!replies.empty() && !channel_->SendAll(replies.data(), replies.size(), deadline)) sent = false;
  }
  const grpc::CallResult& result = connection_->Result();
  if (result.state == grpc::CallResult::State::kDone) {
    // After a finished call the connection stays for the next poll; if it cannot carry another,
    // only the channel goes, and the next CallOnce rebuilds both.
    if (!connection_->Reusable()) channel_.reset();
    if (result.grpcStatus != 0) {
      answer.outcome = Outcome::kError;
      answer.reason = "grpc-status " + std::to_string(result.grpcStatus) +
                      (result.grpcMessage.empty() ? std::string() : ": " + result.grpcMessage);
      return answer;
    }
    // The map is cleared so that a partly decoded set of counters never reaches the caller.
    if (!grpc::DecodeQueryStatsResponse(result.message, answer.counters)) {
      answer.counters.clear();
      answer.outcome = Outcome::kError;
      answer.reason = "malformed answer";
      return answer;
    }
    answer.outcome = Outcome::kOk;
    return answer;
  }
  // A kept connection the server closed meanwhile ends before any byte or says it never began
  // the call: worth one new try.
  const bool timedOut = Clock::now() >= deadline;
  // Only a kept connection is retried, before the deadline, and only when nothing arrived or the
  // server reports the call unprocessed. These failures keep the default outcome kUnreachable.
  retry = !fresh && !timedOut && (!gotBytes || result.unprocessed);
  answer.reason = result.state == grpc::CallResult::State::kFailed ? result.error
                  : timedOut                                       ? "no answer within the time limit"
                                                                   : "connection closed";
  // Dropping the channel makes the next Query pass fresh as true.
  connection_->Abandon();
  channel_.reset();
  connection_.reset();
  return answer;
}

SessionTrafficQuery::SessionTrafficQuery(std::string apiAddress, CommandQuery command, Log log,
                                         std::function<bool()> sessionGoesOn)
    : api_(std::make_unique<StatsApiClient>(std::move(apiAddress))),
      command_(std::move(command)),
      log_(std::move(log)),
      sessionGoesOn_(std::move(sessionGoesOn)) {}

std::optional<TrafficTotals> SessionTrafficQuery::Poll() {
  if (api_) {
    const StatsApiClient::Answer answer = api_->Query();
    if (answer.outcome == StatsApiClient::Outcome::kOk) {
      answered_ = true;
      return SumSessionTraffic(answer.counters);
    }
    // A failure caused by the session ending returns nothing and keeps the API, with no log line.
    if (sessionGoesOn_ && !sessionGoesOn_()) return std::nullopt;
    // The core opens its inbounds one after another: the API may not listen yet when the
    // session's first polls come, and the command would ask the same port.
    if (answer.outcome == StatsApiClient::Outcome::kUnreachable && !answered_ && api_->Dialable() &&
        ++unreachableAtStart_ <= kStartupPolls)
      return std::nullopt;
    // Any other failure switches for the rest of the session: kError, an undialable address,
    // kUnreachable after a first answer, or the eleventh unreachable poll at start.
    if (log_)
      log_("Statistics API at " + api_->Address() + " not usable (" + answer.reason +
           "); reading traffic with \"api statsquery\" for the rest of this session");
    api_.reset();
  }
  return command_ ? command_() : std::nullopt;
}

}  // namespace corvane
