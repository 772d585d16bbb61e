#pragma once
// Reader-thread bodies that copy a child's output; each owns and closes its pipe end.
#include <string>

#include "core/process/pipe_end.h"

namespace corvane {

// "[Xray <stream>] " + each chunk as read, to standard error (no line end added).
void PumpXrayOutput(PipeEnd handle, const std::string& streamName);

// Each chunk without trailing line ends, when anything is left: "[Tun2Socks <stream>] "
// + text on standard error and "[tun2socks <stream>] " + text in the tunnel log.
void PumpTun2SocksOutput(PipeEnd handle, const std::string& streamName);

}  // namespace corvane
