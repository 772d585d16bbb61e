// The stand-in target has no service manager: install and uninstall say so and fail.
#include <gtest/gtest.h>

#include <string>

#include "tests/service/service_fixture.h"

namespace corvane::testing {
namespace {

using ServiceInstallPosix = ServiceFixture;

TEST_F(ServiceInstallPosix, CommandsAnswerThatThereIsNoServiceManager) {
  for (const std::string command : {"install", "uninstall"}) {
    const auto file = folder_.path() / (command + ".out");
    EXPECT_EQ(RunProgram(BuiltProgram("CORVANE_SERVICE_EXE"), command, 60000, file), 1) << command;
    EXPECT_EQ(ReadFileBytes(file), "corvane_tunnel_service: " + command +
                                       ": this system has no service manager; run the service with --console\n");
  }
  // Anything more on the line is not the command: without a service manager, the usage.
  const auto file = folder_.path() / "extra.out";
  EXPECT_EQ(RunProgram(BuiltProgram("CORVANE_SERVICE_EXE"), "install now", 60000, file), 1);
  EXPECT_EQ(ReadFileBytes(file), "usage: corvane_tunnel_service --console\n");
}

}  // namespace
}  // namespace corvane::testing
