/*
 * Serves Linux-side requests in this process: LinuxDo picks a handler by the verb in request[0]
 * and hands the rest to the netsh, route, link or query code, while LinuxCarry passes straight to
 * StartCarrier.
 */
#include "tests/standins/linux_side.h"

#include "tests/standins/linux_ops.h"
#include "tests/standins/route_apply.h"

namespace standin {

LinuxReply LinuxDo(const std::vector<std::string>& request) {
  LinuxReply reply;
  // An empty request, an unknown verb or a wrong argument count all leave the default code 1 with
  // empty output.
  if (request.empty()) return reply;
  const std::string& verb = request[0];
  if (verb == "netsh" && request.size() >= 2) {
    // request[1] is the DNS file and the netsh arguments start at request[2].
    reply.code = linux_ops::ApplyNetsh(std::vector<std::string>(request.begin() + 2, request.end()), request[1]);
  } else if (verb == "route") {
    std::vector<char*> argv;
    // The whole request goes over, "route" included, because ApplyRoute skips argv[0] as a program
    // name.
    for (const auto& a : request) argv.push_back(const_cast<char*>(a.c_str()));
    reply.code = ApplyRoute(static_cast<int>(argv.size()), argv.data());
  } else if (verb == "link-delete" && request.size() == 2) {
    // A network card pulled out: the device goes while its holder still runs.
    reply.code = linux_ops::Run({"ip", "link", "delete", "dev", request[1]});
  } else if (verb == "query") {
    reply.output = linux_ops::QueryTables();
    reply.code = 0;
  }
  return reply;
}

std::string LinuxCarry(const std::string& device, int socksPort) { return linux_ops::StartCarrier(device, socksPort); }

}  // namespace standin
