#pragma once
// Command lines of the outside programs, built as pure text.
#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

// "<xray>" -config "<config>"
std::string XrayRunCommandLine(const std::string& xrayPath, const std::string& configPath);
// "<xray>" run -test -config "<config>"
std::string XrayTestCommandLine(const std::string& xrayPath, const std::string& configPath);
// "<xray>" <arguments>
std::string XrayCaptureCommandLine(const std::string& xrayPath, const std::string& arguments);
// "<tun2socks>" -device tun://Corvane -proxy socks5://127.0.0.1:<port> -loglevel info
std::string Tun2SocksCommandLine(const std::string& tun2socksPath, std::uint16_t socksPort);

// Splits a Windows-style command line into arguments, the way the C runtime does:
// white space separates, double quotes group, "" inside quotes is a quote, and 2n
// backslashes before a quote give n backslashes (2n+1 give n and a literal quote).
// The stand-in target uses it to turn the same command line into an argv.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace corvane
