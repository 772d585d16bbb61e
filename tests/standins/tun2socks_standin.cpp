// Test stand-in for tun2socks.exe: -device tun://NAME -proxy socks5://H:P -loglevel L.
// On Linux it creates the TUN device NAME (CORVANE_TUN2SOCKS_PRIVATE_NETNS=1: inside a
// network namespace of its own) and holds it until killed; on Windows it only runs.
// In the end-to-end world (CORVANE_WORLD=1) it also carries every TCP connection that leaves
// through NAME to the SOCKS5 server of -proxy (see linux_ops.h; under Wine the Linux helper
// creates the device and carries, tied to this process).
// Fault switch CORVANE_TUN2SOCKS_FAULT: exit-after=MS. CORVANE_STANDIN_HOLD with
// CORVANE_STANDIN_HOLD_AT (see record.h): held before it opens the device.
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/standins/linux_side.h"
#include "tests/standins/record.h"
#include "tests/standins/standin_os.h"

int main(int argc, char** argv) {
  standin::NetInit();
  std::string device, proxy, level = "info";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "-device") device = argv[i + 1];
    else if (key == "-proxy") proxy = argv[i + 1];
    else if (key == "-loglevel") level = argv[i + 1];
  }
  if (device.rfind("tun://", 0) != 0 || proxy.rfind("socks5://", 0) != 0) {
    standin::Line(std::cerr, std::string("level=fatal msg=\"bad arguments: -device ") + device + " -proxy " + proxy + "\"");
    return 2;
  }
  const std::string name = device.substr(6);
  // Held at its start when a test asks, so the caller can be killed with its children running.
  std::string line = "tun2socks";
  for (const auto& arg : standin::Arguments(argc, argv)) line += " " + arg;
  standin::HoldIfAsked(line);
  const std::string error = standin::OpenTunDevice(name, standin::Env("CORVANE_TUN2SOCKS_PRIVATE_NETNS") == "1");
  if (!error.empty()) {
    standin::Line(std::cerr, std::string("level=fatal msg=\"[TUN] create device: ") + error + "\"");
    return 1;
  }
  if (standin::Env("CORVANE_WORLD") == "1") {
    const auto colon = proxy.rfind(':');
    const std::string carryError = standin::LinuxCarry(name, std::atoi(proxy.c_str() + colon + 1));
    if (!carryError.empty()) {
      standin::Line(std::cerr, std::string("level=fatal msg=\"[STACK] ") + carryError + "\"");
      return 1;
    }
  }
  standin::Line(std::cout, std::string("level=") + level + " msg=\"[STACK] " + device + " <-> " + proxy + "\"");
  standin::Line(std::cerr, std::string("level=") + level + " msg=\"[TUN] device " + name + " ready\"");

  const std::string fault = standin::Env("CORVANE_TUN2SOCKS_FAULT");
  if (fault.rfind("exit-after=", 0) == 0) {
    standin::SleepMs(std::atoi(fault.c_str() + 11));
    standin::Line(std::cerr, std::string("level=error msg=\"stand-in exits\""));
    return 1;
  }
  for (;;) standin::SleepMs(1000);
}
