#pragma once
// The Linux side of the stand-ins' world (Linux only): see linux_side.h.
#include <string>
#include <vector>

namespace standin::linux_ops {

// Runs a program (no shell) and waits; its standard output in `output` when given.
int Run(const std::vector<std::string>& argv, std::string* output = nullptr);

// netsh ARG... against the current namespace; DNS servers kept in dnsFile ("" = only check).
int ApplyNetsh(const std::vector<std::string>& args, const std::string& dnsFile);

// Sections "[routes]", "[addresses]", "[links]", "[redirects]", "[processes]", one item a line.
std::string QueryTables();

// Redirects TCP leaving through `device` to a transparent listener of this process that
// speaks SOCKS5 CONNECT to 127.0.0.1:socksPort. The redirect rule is removed by a guard
// process when this process ends, however it ends. Empty on success.
std::string StartCarrier(const std::string& device, int socksPort);

}  // namespace standin::linux_ops
