#pragma once
// The client side of the tunnel service: service control through the service manager, and
// single request/response exchanges over "\\.\pipe\CorvaneTunnel" with the recovery logic
// of a start. No connection is kept between requests.
#include <string>

#include "ipc/pipe_transport.h"
#include "ipc/protocol.h"

namespace corvane::ipc {

class VpnIpcClient {
 public:
  // Service control. Never logged.
  static bool IsServiceInstalled();
  static bool IsServiceRunning();
  static bool EnsureServiceRunning(std::string* error = nullptr);
  static void RestartService();
  // The running service's process id; 0 when it is not running or cannot be asked.
  static unsigned long ServiceProcessId();

  // Whether the opened pipe's server is the tunnel service: the installed service's process,
  // or (with no service installed) a server run by an administrator or by this user.
  static bool ServesAsTheService(const ClientOpenResult& opened);

  // Requests. All exchanges of the process go out one at a time, each to the service alone
  // (any other server of the name gets nothing), each bounded in time.
  static bool SendRequest(Command command, const std::string& payload, std::string* response,
                          std::string* error = nullptr);
  static bool Ping(std::string* error = nullptr);
  static bool Start(const std::string& config, bool proxyOnly, std::string* error = nullptr);
  static bool Stop(std::string* error = nullptr);
  static bool QueryStatus(StatusPayload* payload, std::string* error = nullptr);
  static bool StartWithEnsure(const std::string& config, bool proxyOnly, std::string* error);

  static bool ParseStatusResponse(const std::string& response, StatusPayload* payload, std::string* error) {
    return ipc::ParseStatusResponse(response, payload, error);
  }
};

}  // namespace corvane::ipc
