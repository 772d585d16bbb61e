#pragma once
// A private pipe folder (stand-in target) and program-data folder for one test, and the
// built service program and corvanectl.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "ipc/framing.h"
#include "ipc/pipe_transport.h"
#include "ipc/protocol.h"
#include "tests/service/service_process.h"
#include "tests/standins/standin_world.h"
#include "tests/support/test_support.h"

namespace corvane::testing {

class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture()
      : pipeDir_("CORVANE_PIPE_DIR", (folder_.path() / "pipe").string()),
        programData_("CORVANE_PROGRAMDATA", (folder_.path() / "programdata").string()),
        localAppData_("CORVANE_LOCALAPPDATA", (folder_.path() / "localappdata").string()) {
    std::filesystem::create_directories(folder_.path() / "programdata");
    std::filesystem::create_directories(folder_.path() / "localappdata");
  }

  // Starts the service program in console mode and waits until it answers.
  std::unique_ptr<ServiceProcess> StartConsoleService(const std::filesystem::path& workingDir = {}) {
    auto service = std::make_unique<ServiceProcess>(BuiltProgram("CORVANE_SERVICE_EXE"), folder_.path() / "service.out",
                                                    workingDir);
    EXPECT_TRUE(service->started());
    for (int i = 0; i < 1000; ++i) {
      auto opened = ipc::OpenPipeClient(ipc::kPipeName, 10);
      if (opened.connection) return service;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the service never listened";
    return service;
  }

  // Raw bytes to the pipe; the response frame, or nothing when the server closed without one.
  static std::optional<std::string> Exchange(const std::string& bytes) {
    auto opened = ipc::OpenPipeClient(ipc::kPipeName, ipc::kClientWaitMs);
    if (!opened.connection) return std::nullopt;
    if (!bytes.empty() && !ipc::WriteAll(*opened.connection, bytes.data(), bytes.size())) return std::nullopt;
    std::string response;
    if (!ipc::ReadFrame(*opened.connection, response)) return std::nullopt;
    return response;
  }

  // corvanectl with `args`; its exit code and output.
  int Ctl(const std::string& args, std::string& output) {
    const auto file = folder_.path() / "ctl.out";
    const int code = RunProgram(BuiltProgram("CORVANE_CTL_EXE"), args, 60000, file);
    output = ReadFileBytes(file);
    return code;
  }

  TempFolder folder_{"service"};
  ScopedEnv pipeDir_;
  ScopedEnv programData_;
  ScopedEnv localAppData_;
};

}  // namespace corvane::testing
