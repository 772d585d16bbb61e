#pragma once
// The statistics API of the xray stand-in as a real core serves it: gRPC over HTTP/2 without
// TLS (prior knowledge), the unary QueryStats call, any number of calls per connection.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "tests/standins/standin_os.h"

namespace standin {

struct GrpcStatsService {
  std::function<std::map<std::string, std::int64_t>()> counters;
  // A core built without the statistics service: every call ends with grpc-status 12.
  bool unimplemented = false;
  // Bytes read and written, for the API inbound's own counters.
  std::function<void(std::size_t in, std::size_t out)> count;
  // After each call answered.
  std::function<void()> served;
};

// Serves `client` until it closes; `start` holds bytes already read from it.
void ServeGrpcStats(Socket client, std::string start, const GrpcStatsService& service);

// True when `start` (at least its first 3 bytes) opens an HTTP/2 connection preface.
bool LooksLikeHttp2(const std::string& start);

}  // namespace standin
