// corvanectl with the inputs a careless or hostile user gives it: every case ends in bounded
// time with its message and exit code, and nothing too large or unreadable is ever sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ipc/protocol.h"
#include "tests/service/corvanectl_cases.h"
#include "tests/service/service_fixture.h"


namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLimit = ipc::kMaxFrameBytes - 2;  // "0", a line feed, the configuration

class Corvanectl : public ServiceFixture {
 protected:
  // A file of `size` bytes (sparse where the system allows), for the size cases.
  fs::path FileOfSize(const std::string& name, std::uint64_t size) {
    const fs::path path = folder_.path() / name;
    WriteFileBytes(path, "");
    fs::resize_file(path, size);
    return path;
  }
};

void RunTable(const std::vector<CtlCase>& cases, const std::function<int(const std::string&, std::string&)>& ctl) {
  for (const CtlCase& c : cases) {
    std::string out;
    const int code = ctl(c.args, out);
    EXPECT_NE(code, -1) << c.name << ": did not end within a minute";
    EXPECT_EQ(code, c.exitCode) << c.name << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.name << ": " << out;
    // No service answers here: a request that went out would say so.
    if (c.says.find("not responding") == std::string::npos) {
      EXPECT_EQ(out.find("not responding"), std::string::npos) << c.name << ": nothing may be sent; " << out;
    }
  }
}

TEST_F(Corvanectl, BadInputEndsWithItsMessage) {
  const std::string tooLarge = "configuration too large (";
  const std::string atMost = " bytes, at most " + std::to_string(kLimit) + ")";
  const fs::path atLimit = FileOfSize("at-limit.json", kLimit);
  const fs::path overLimit = FileOfSize("over-limit.json", kLimit + 1);
  const fs::path huge = FileOfSize("huge.json", 100ull * 1024 * 1024);
  const fs::path named = folder_.path() / fs::u8path(u8"конфиг-日本-ü.json");
  WriteFileBytes(named, "  not json");
  fs::create_directory(folder_.path() / "a-folder.json");
  const auto arg = [](const fs::path& p) { return p.u8string(); };
  const std::string usage = "usage: corvanectl";
  const std::string countText = "--count needs a whole number from 1 to 2147483647";

  std::vector<CtlCase> cases = {
      {"at the limit: read and sent", "start " + arg(atLimit), 1, "Corvane tunnel service is not responding."},
      {"one byte over the limit", "start " + arg(overLimit), 1, tooLarge + std::to_string(kLimit + 1) + atMost},
      {"100 MB", "start " + arg(huge), 1, tooLarge + std::to_string(100ull * 1024 * 1024) + atMost},
      {"a name outside the code page", "start " + arg(named) + " --proxy-only", 1,
       "Corvane tunnel service is not responding."},
      {"a folder", "start " + arg(folder_.path() / "a-folder.json"), 1, "a-folder.json: "},
      {"missing", "start " + arg(folder_.path() / "missing.json"), 1, "missing.json: "},
      {"count -1", "watch --count -1", 2, countText},
      {"count x", "watch --count x", 2, countText},
      {"count 0", "watch --count 0", 2, countText},
      {"count 5x", "watch --count 5x", 2, countText},
      {"count +3", "watch --count +3", 2, countText},
      {"count too big", "watch --count 99999999999", 2, usage},
      {"count missing", "watch --count", 2, usage},
      {"start without a file", "start", 2, usage},
  };
  std::shared_ptr<void> keep;
  for (CtlCase& c : NotAFileCases(folder_.path(), keep)) cases.push_back(std::move(c));
  RunTable(cases, [this](const std::string& args, std::string& out) { return Ctl(args, out); });
}

// What a file with such a name carries reaches the service unchanged.
TEST_F(Corvanectl, NameOutsideTheCodePageIsReadAndSent) {
  const fs::path named = folder_.path() / fs::u8path(u8"конфиг-日本-ü.json");
  WriteFileBytes(named, "  not json");
  auto service = StartConsoleService();
  std::string out;
  EXPECT_EQ(Ctl("start " + named.u8string(), out), 1);
  EXPECT_NE(out.find("Invalid VPN configuration. The server config could not be parsed."), std::string::npos) << out;
}

}  // namespace
}  // namespace corvane::testing
