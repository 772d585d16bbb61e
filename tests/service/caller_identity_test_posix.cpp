// Who may drive the service, and whom the client trusts, tried with other local accounts:
// corvanectl run as other uids against a server in this process (root, an administrator
// here), and the console service run as an ordinary user.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "client/vpn_ipc_client.h"
#include "service/pipe_server.h"
#include "tests/service/service_process.h"
#include "tests/standins/standin_world.h"
#include "tests/support/test_support.h"

namespace corvane::service {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ReadFileBytes;

// A controller with a session that a start begins and a stop ends.
class SessionController final : public ControllerPort {
 public:
  bool Start(const std::string& config, bool, std::string*) override {
    Record("Start " + config);
    running_ = true;
    return true;
  }
  void Stop() override {
    Record("Stop");
    running_ = false;
  }
  void ForceTunnelCleanup() override {}
  bool IsRunning() override { return running_; }
  bool IsTunnelReady() override { return running_; }
  void GetTrafficStats(std::int64_t& up, std::int64_t& down) override { up = down = 0; }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;

class OtherUsers : public ::testing::Test {
 protected:
  OtherUsers()
      : pipeDir_("CORVANE_PIPE_DIR", (folder_.path() / "pipe").string()),
        programData_("CORVANE_PROGRAMDATA", (folder_.path() / "programdata").string()) {
    std::filesystem::create_directories(folder_.path() / "pipe");
    std::filesystem::create_directories(folder_.path() / "programdata");
    // Other local users reach the socket the way they reach the service's folder.
    ::chmod(folder_.path().c_str(), 0755);
    ::chmod((folder_.path() / "pipe").c_str(), 0755);
    WriteConfig();
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  }

  void WriteConfig() {
    config_ = folder_.path() / "config.json";
    corvane::testing::WriteFileBytes(config_, "{\"inbounds\": []}");
    ::chmod(config_.c_str(), 0644);
  }

  // Starts `program args` as `uid` with `input` as its standard input and its output in
  // `outFile`; only async-signal-safe calls between fork and exec.
  static pid_t SpawnAs(uid_t uid, const std::string& program, const std::vector<std::string>& args, int input,
                       const std::filesystem::path& outFile) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(input, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(125);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(out);
    return pid;
  }

  // corvanectl `args` as `uid`; its exit code, its output in `output`.
  int CtlAs(uid_t uid, const std::vector<std::string>& args, std::string& output) {
    const auto outFile = folder_.path() / ("ctl-" + std::to_string(uid) + ".out");
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = SpawnAs(uid, corvane::testing::BuiltProgram("CORVANE_CTL_EXE").string(), args, null, outFile);
    ::close(null);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    output = ReadFileBytes(outFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  corvane::testing::TempFolder folder_{"caller"};
  corvane::testing::ScopedEnv pipeDir_;
  corvane::testing::ScopedEnv programData_;
  std::filesystem::path config_;
};

// A server in this process, run by root (an administrator here).
class CallerIdentity : public OtherUsers {
 protected:
  ~CallerIdentity() override {
    stop_ = true;
    ipc::WakePipeServer(ipc::kPipeName);
    if (server_.joinable()) server_.join();
  }
  void SetUp() override {
    OtherUsers::SetUp();
    if (IsSkipped()) return;
    PipeServerSettings settings;
    settings.controller = &controller_;
    server_ = std::thread([this, settings] { RunPipeServer(&stop_, settings); });
    std::string error;
    for (int i = 0; i < 500 && !ipc::VpnIpcClient::Ping(&error); ++i) std::this_thread::sleep_for(10ms);
  }

  SessionController controller_;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

constexpr char kRefused[] = "The VPN session belongs to another user.";

// A session started by one account cannot be stopped or replaced by another; ping and status
// stay open; the owner and the administrator may.
TEST_F(CallerIdentity, OnlyTheOwnerOrAnAdministratorDrivesTheSession) {
  std::string out;
  ASSERT_EQ(CtlAs(kNobody, {"start", config_.string(), "--proxy-only"}, out), 0) << out;
  const std::size_t from = corvane::testing::TunnelLogLines().size();

  const struct {
    std::vector<std::string> args;
    int code;
    const char* says;
  } other[] = {
      {{"stop"}, 1, kRefused},
      {{"start", config_.string()}, 1, kRefused},
      {{"status"}, 0, "running=1 tunnel=1"},
      {{"ping"}, 0, "OK"},
  };
  for (const auto& c : other) {
    EXPECT_EQ(CtlAs(kOtherUser, c.args, out), c.code) << c.args[0] << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args[0] << ": " << out;
  }
  // The refused requests never reached the controller.
  EXPECT_EQ(controller_.Calls(), std::vector<std::string>{"Start {\"inbounds\": []}"});
  // Each refusal's log line names the caller's account and process, and the owner.
  int named = 0;
  const auto lines = corvane::testing::TunnelLogLines();
  for (std::size_t i = from; i < lines.size(); ++i)
    named += (lines[i].find("IPC stop refused for ") != std::string::npos ||
              lines[i].find("IPC start refused for ") != std::string::npos) &&
             lines[i].find(" (process ") != std::string::npos &&
             lines[i].find("the session belongs to nobody") != std::string::npos;
  EXPECT_EQ(named, 2);

  EXPECT_EQ(CtlAs(kNobody, {"stop"}, out), 0) << out;  // the owner
  ASSERT_EQ(CtlAs(kOtherUser, {"start", config_.string()}, out), 0) << out;  // nothing runs: anyone
  EXPECT_EQ(CtlAs(0, {"stop"}, out), 0) << out;  // the administrator
  EXPECT_EQ(controller_.Calls().size(), 4u);
}

// The service in console mode run by an ordinary user (who may create the socket here): a
// client gets its identity checked and sends it nothing, the configuration least of all.
TEST_F(OtherUsers, ServerRunByAnotherUserGetsNoRequest) {
  ::chmod((folder_.path() / "pipe").c_str(), 0777);
  ::chmod((folder_.path() / "programdata").c_str(), 0777);
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const pid_t service = SpawnAs(kNobody, corvane::testing::BuiltProgram("CORVANE_SERVICE_EXE").string(),
                                {"--console"}, input[0], folder_.path() / "service.out");
  ::close(input[0]);
  bool listening = false;
  for (int i = 0; i < 1000 && !listening; ++i) {
    listening = ipc::OpenPipeClient(ipc::kPipeName, 10).connection != nullptr;
    if (!listening) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(listening) << ReadFileBytes(folder_.path() / "service.out");
  std::string error;
  EXPECT_FALSE(ipc::VpnIpcClient::Ping(&error));
  EXPECT_EQ(error, "The control pipe is served by process " + std::to_string(service) +
                       ", not by the Corvane tunnel service.");
  EXPECT_FALSE(ipc::VpnIpcClient::Start("{\"secret\": 1}", true, &error));
  EXPECT_EQ(error,
            "Refusing to send the configuration: the control pipe is not served by the Corvane tunnel service.");
  // The server never logged a request.
  const std::string out = ReadFileBytes(folder_.path() / "service.out");
  EXPECT_EQ(out.find("IPC start"), std::string::npos) << out;

  ::close(input[1]);  // Enter
  int status = 0;
  for (int i = 0; i < 1000 && ::waitpid(service, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (::waitpid(service, &status, WNOHANG) == 0) {
    ::kill(service, SIGKILL);
    ::waitpid(service, &status, 0);
  }
}

}  // namespace
}  // namespace corvane::service
