// A stand-in for wintun.dll with the three entries the holder uses. Adapters are files
// "adapter-<name>" in the folder named by CORVANE_WINTUN_STATE; every call is recorded in
// "calls.log" there. "deny-create" in that folder makes creation fail, "slow-create" slow.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/wintun/wintun_standin_os.h"

namespace {

struct Adapter {
  std::string name;
  bool created = false;
};

std::filesystem::path StateDir() { return std::filesystem::path(standin::StateDirText()); }

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(*text < 128 ? static_cast<char>(*text) : '?');
  return out;
}

void Record(const std::string& line) {
  std::ofstream(StateDir() / "calls.log", std::ios::app) << line << "\n";
}

std::filesystem::path AdapterFile(const std::string& name) { return StateDir() / ("adapter-" + name); }

}  // namespace

extern "C" {

STANDIN_EXPORT void* WintunOpenAdapter(const wchar_t* name) {
  const std::string adapterName = Narrow(name);
  if (!std::filesystem::exists(AdapterFile(adapterName))) {
    Record("open " + adapterName + " missing");
    standin::SetError(standin::kNotFound);
    return nullptr;
  }
  Record("open " + adapterName + " ok");
  return new Adapter{adapterName, false};
}

STANDIN_EXPORT void* WintunCreateAdapter(const wchar_t* name, const wchar_t* tunnelType, const void* guid) {
  const std::string adapterName = Narrow(name);
  const std::string type = Narrow(tunnelType);
  const std::string guidText = guid == nullptr ? "no-guid" : "guid";
  if (std::filesystem::exists(StateDir() / "deny-create")) {
    Record("create " + adapterName + " [" + type + "] " + guidText + " denied");
    standin::SetError(standin::kAccessDenied);
    return nullptr;
  }
  // "slow-create" holds creation a while, so that callers racing each other meet here.
  if (std::filesystem::exists(StateDir() / "slow-create")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::ofstream(AdapterFile(adapterName)) << type;
  Record("create " + adapterName + " [" + type + "] " + guidText);
  return new Adapter{adapterName, true};
}

#ifndef STANDIN_WITHOUT_CLOSE
// An adapter this library created goes away with its last handle, as with the real one.
STANDIN_EXPORT void WintunCloseAdapter(void* handle) {
  auto* adapter = static_cast<Adapter*>(handle);
  Record("close " + adapter->name);
  if (adapter->created) {
    std::error_code ec;
    std::filesystem::remove(AdapterFile(adapter->name), ec);
  }
  delete adapter;
}
#endif

}  // extern "C"
