#pragma once
// What the probes ask of the IP stack, and where their "diag:" lines go. The system
// environment reads the real stack and writes the tunnel log; tests override only what
// they need (a table that cannot be read, a captured log).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/net/net_rows.h"

namespace corvane::net {

class NetProbeEnv {
 public:
  virtual ~NetProbeEnv() = default;
  // Nothing when the list cannot be read.
  virtual std::optional<std::vector<AdapterRow>> Adapters(AdapterSet set) const = 0;
  virtual RouteTable Ipv4Routes() const = 0;
  // Nothing when the table cannot be read.
  virtual std::optional<std::vector<Ipv6RouteRow>> Ipv6Routes() const = 0;
  virtual BestRoute BestRouteTo(std::uint32_t destination) const = 0;
  // Whole standard output of "ipconfig"; nothing when it cannot be started.
  virtual std::optional<std::string> RunIpconfig() const = 0;
  virtual void Log(const std::string& line) const = 0;
};

// The real stack and the tunnel log.
class SystemNetProbeEnv : public NetProbeEnv {
 public:
  std::optional<std::vector<AdapterRow>> Adapters(AdapterSet set) const override;
  RouteTable Ipv4Routes() const override;
  std::optional<std::vector<Ipv6RouteRow>> Ipv6Routes() const override;
  BestRoute BestRouteTo(std::uint32_t destination) const override;
  std::optional<std::string> RunIpconfig() const override;
  void Log(const std::string& line) const override;
};

const NetProbeEnv& SystemNetProbe();

}  // namespace corvane::net
