// Under Wine a Windows stand-in cannot touch the Linux kernel, and a Linux program it starts
// gives it no handle, exit code or output. So it listens on a loopback port, starts the Linux
// helper with that port, and the helper connects back: the request goes over the connection,
// the answer comes back, and for carrying the open connection ties the helper's life to ours.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "tests/standins/linux_side.h"
#include "tests/standins/standin_os.h"

namespace standin {

namespace {

std::wstring Wide(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 1) return L"";
  std::wstring out(static_cast<std::size_t>(n - 1), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  return out;
}

std::wstring HelperPath() {
  std::string unix = Env("CORVANE_LINUX_HELPER");
  if (!unix.empty()) {
    if (unix[0] == '/') unix = "Z:" + unix;
    std::replace(unix.begin(), unix.end(), '/', '\\');
    return Wide(unix);
  }
  wchar_t self[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"corvane-linux-helper";
}

// Starts the helper and returns the connection it made back, or kNoSocket with `why` set.
Socket OpenTie(const std::vector<std::string>& request, std::string& why) {
  NetInit();
  const Socket listener = ListenTcp("127.0.0.1", 0);
  if (listener == kNoSocket) {
    why = "cannot listen on the loopback";
    return kNoSocket;
  }
  std::wstring command = L"\"" + HelperPath() + L"\" tie 127.0.0.1 " + std::to_wstring(LocalPort(listener));
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    why = "cannot start the Linux helper (error " + std::to_string(::GetLastError()) + ")";
    CloseSocket(listener);
    return kNoSocket;
  }
  // Nothing in `pi` is closed: for a Unix program Wine fills it from values it never set, and
  // closing them closed live handles of ours (a test's standard output went dead, and the next
  // helper, started with that handle, never connected back). The helper's life is the tie.
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(static_cast<SOCKET>(listener), &ready);
  timeval wait = {20, 0};
  Socket tie = kNoSocket;
  if (::select(0, &ready, nullptr, nullptr, &wait) == 1) tie = AcceptTcp(listener);
  CloseSocket(listener);
  if (tie == kNoSocket) {
    why = "the Linux helper did not connect back";
    return kNoSocket;
  }
  std::string text;
  for (const auto& item : request) text += item + "\n";
  text += "\n";
  if (!SendAll(tie, text.data(), text.size())) {
    why = "the Linux helper went away";
    CloseSocket(tie);
    return kNoSocket;
  }
  return tie;
}

// "CODE\n" then the output, up to `untilEnd` the end of the stream or else the first line.
LinuxReply ReadReply(Socket tie, bool untilEnd) {
  LinuxReply reply;
  std::string text;
  char buffer[4096];
  for (;;) {
    if (!untilEnd && text.find('\n') != std::string::npos) break;
    const std::size_t n = RecvSome(tie, buffer, sizeof buffer);
    if (n == 0) break;
    text.append(buffer, n);
  }
  const auto end = text.find('\n');
  if (end == std::string::npos) {
    reply.output = "no answer from the Linux helper";
    return reply;
  }
  reply.code = std::atoi(text.substr(0, end).c_str());
  reply.output = text.substr(end + 1);
  return reply;
}

}  // namespace

LinuxReply LinuxDo(const std::vector<std::string>& request) {
  std::string why;
  const Socket tie = OpenTie(request, why);
  if (tie == kNoSocket) return LinuxReply{1, why};
  LinuxReply reply = ReadReply(tie, true);
  CloseSocket(tie);
  return reply;
}

std::string LinuxCarry(const std::string& device, int socksPort) {
  std::string why;
  const Socket tie = OpenTie({"carry", device, std::to_string(socksPort)}, why);
  if (tie == kNoSocket) return why;
  const LinuxReply reply = ReadReply(tie, false);
  if (reply.code != 0) {
    CloseSocket(tie);
    return reply.output.empty() ? "the Linux helper refused" : reply.output;
  }
  return "";  // the connection stays open until this process ends
}

}  // namespace standin
