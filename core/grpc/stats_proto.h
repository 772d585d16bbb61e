#pragma once
// The messages of the core's statistics service, in protobuf wire format, and the 5-byte
// prefix a gRPC message travels with.
//   QueryStatsRequest  { string pattern = 1; bool reset = 2; }
//   QueryStatsResponse { repeated Stat stat = 1; }   Stat { string name = 1; int64 value = 2; }
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace corvane::grpc {

constexpr std::string_view kQueryStatsPath = "/xray.app.stats.command.StatsService/QueryStats";

bool ReadVarint(std::string_view in, std::size_t& pos, std::uint64_t& value);
void AppendVarint(std::string& out, std::uint64_t value);

std::string EncodeQueryStatsRequest(std::string_view pattern, bool reset);
bool DecodeQueryStatsRequest(std::string_view in, std::string& pattern, bool& reset);

// A later entry with a name already read replaces its value, as the command's counters do.
// Fields the message does not know are skipped; false on bytes that are no message.
bool DecodeQueryStatsResponse(std::string_view in, std::map<std::string, std::int64_t>& counters);
std::string EncodeQueryStatsResponse(const std::map<std::string, std::int64_t>& counters);

// Uncompressed gRPC message: flag 0, 4-byte big-endian length, the bytes.
std::string GrpcFrame(std::string_view message);

}  // namespace corvane::grpc
