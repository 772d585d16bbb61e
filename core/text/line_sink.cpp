/*
 * Sends a progress line to standard error or to the tunnel log.
 */
#include "core/text/line_sink.h"

#include <iostream>

#include "core/log/tunnel_log.h"

namespace corvane::text {

void WriteStandardError(const std::string& line) { std::cerr << line + "\n" << std::flush; }

void WriteTunnelLog(const std::string& line) { TunnelLog(line); }

}  // namespace corvane::text
