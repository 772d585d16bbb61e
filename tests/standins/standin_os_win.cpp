#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <tlhelp32.h>
#include <shellapi.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/standins/standin_os.h"

namespace standin {

namespace {
SOCKET S(Socket s) { return static_cast<SOCKET>(s); }
Socket Wrap(SOCKET s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s); }

// An empty host passes null to getaddrinfo, which with AI_PASSIVE yields wildcard addresses; port
// 0 becomes service "0". Returns nullptr on failure, and the caller must free a non-null list.
addrinfo* Resolve(const std::string& host, int port, bool passive) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &result) != 0) return nullptr;
  return result;
}

std::string Narrow(const wchar_t* text) {
  // n counts the terminating null, so n <= 1 means an empty text or a failed conversion, and the
  // string is sized n - 1: L"ab" gives n = 3 and two characters.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}
}  // namespace

void NetInit() {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
}

// Tries each resolved address in order until one both binds and listens with a backlog of 64; the
// list is freed on every return. Port 0 lets the system choose, read back with LocalPort.
Socket ListenTcp(const std::string& host, int port) {
  addrinfo* list = Resolve(host, port, true);
  for (addrinfo* a = list; a; a = a->ai_next) {
    SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    if (::bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 && ::listen(s, 64) == 0) {
      ::freeaddrinfo(list);
      return Wrap(s);
    }
    ::closesocket(s);
  }
  if (list) ::freeaddrinfo(list);
  return kNoSocket;
}

Socket AcceptTcp(Socket listener) { return Wrap(::accept(S(listener), nullptr, nullptr)); }

// Returns 0 when getsockname fails or the family is neither IPv4 nor IPv6.
int LocalPort(Socket s) {
  sockaddr_storage address = {};
  int size = sizeof address;
  if (::getsockname(S(s), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

// Tries each resolved address with a blocking connect and returns the first that succeeds.
Socket ConnectTcp(const std::string& host, int port) {
  addrinfo* list = Resolve(host, port, false);
  for (addrinfo* a = list; a; a = a->ai_next) {
    SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
      ::freeaddrinfo(list);
      return Wrap(s);
    }
    ::closesocket(s);
  }
  if (list) ::freeaddrinfo(list);
  return kNoSocket;
}

// Takes only a numeric IPv4 or IPv6 literal, with no name lookup; anything else gives kNoSocket.
// length starts at the IPv4 size and is widened for IPv6.
Socket ConnectTcpWithin(const std::string& address, int port, int ms) {
  sockaddr_storage remote = {};
  int length = sizeof(sockaddr_in);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&remote);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&remote);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<u_short>(port));
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<u_short>(port));
    length = sizeof(sockaddr_in6);
  } else {
    return kNoSocket;
  }
  SOCKET s = ::socket(remote.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  // A non-blocking connect reports WSAEWOULDBLOCK while in progress; select then waits up to ms,
  // e.g. 1500 gives {1 s, 500000 us}. Any other error, a timeout (select returns 0) or a socket
  // only in the failed set closes it.
  if (::connect(s, reinterpret_cast<sockaddr*>(&remote), length) != 0) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval t = {ms / 1000, (ms % 1000) * 1000};
    if (::WSAGetLastError() != WSAEWOULDBLOCK || ::select(0, nullptr, &writable, &failed, &t) != 1 || !FD_ISSET(s, &writable)) {
      ::closesocket(s);
      return kNoSocket;
    }
  }
  // Back to blocking, so later sends and receives wait as usual.
  nonBlocking = 0;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  return Wrap(s);
}

// Windows takes these timeouts as DWORD milliseconds; 0 means no timeout.
void SetIoTimeout(Socket s, int ms) {
  const DWORD t = static_cast<DWORD>(ms);
  ::setsockopt(S(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
  ::setsockopt(S(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
}

// IPv4 only: returns "" for an IPv6 socket or a failed getsockname.
std::string LocalAddress(Socket s) {
  sockaddr_in local = {};
  int size = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  if (::getsockname(S(s), reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET) return "";
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return text;
}

std::size_t SendSome(Socket s, const char* data, std::size_t size) {
  // At most 65536 bytes per call so the size fits in int; an error and a closed peer both give 0.
  const int n = ::send(S(s), data, static_cast<int>(size > 65536 ? 65536 : size), 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t RecvSome(Socket s, char* data, std::size_t size) {
  const int n = ::recv(S(s), data, static_cast<int>(size > 65536 ? 65536 : size), 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void ShutdownSend(Socket s) { ::shutdown(S(s), SD_SEND); }
void CloseSocket(Socket s) {
  // kNoSocket is ignored, so a socket that was never opened can be closed without a check.
  if (s != kNoSocket) ::closesocket(S(s));
}

void SleepMs(int ms) { ::Sleep(static_cast<DWORD>(ms)); }

std::string Env(const char* name) {
  std::wstring wide;
  // Each byte is widened as is, so only ASCII names convert correctly.
  for (const char* c = name; *c; ++c) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
  std::vector<wchar_t> buffer(32768);
  const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  // 0 means unset or empty; a result of at least the buffer size is the space a longer value
  // needs. Both give "".
  if (n == 0 || n >= buffer.size()) return "";
  buffer[n] = L'\0';
  return Narrow(buffer.data());
}

// argc and argv are ignored: the wide command line is split instead, so non-ASCII arguments arrive
// as UTF-8. Element 0 is the program; a failed split gives an empty list.
std::vector<std::string> Arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  if (LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) out.push_back(Narrow(wide[i]));
    ::LocalFree(wide);
  }
  return out;
}

std::string ReceivedCommandLine() { return Narrow(::GetCommandLineW()); }

// imagePath stays empty when the process cannot be opened or its path not queried; imageName comes
// from the snapshot alone.
std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL ok = ::Process32FirstW(snapshot, &entry); ok; ok = ::Process32NextW(snapshot, &entry)) {
    ProcessEntry p;
    p.pid = entry.th32ProcessID;
    p.parentPid = entry.th32ParentProcessID;
    p.imageName = Narrow(entry.szExeFile);
    if (HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID)) {
      wchar_t path[MAX_PATH * 4];
      DWORD size = MAX_PATH * 4;
      if (::QueryFullProcessImageNameW(h, 0, path, &size)) p.imagePath = Narrow(path);
      ::CloseHandle(h);
    }
    out.push_back(p);
  }
  ::CloseHandle(snapshot);
  return out;
}

bool KillProcess(std::uint32_t pid) {
  // The process ends with exit code 1; false when it cannot be opened or terminated.
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (!h) return false;
  const bool ok = ::TerminateProcess(h, 1) != FALSE;
  ::CloseHandle(h);
  return ok;
}

namespace {
// NtSuspendProcess and NtResumeProcess: the whole process at once, as SIGSTOP does.
bool WholeProcessCall(std::uint32_t pid, const char* name) {
  using Call = LONG(NTAPI*)(HANDLE);
  const auto call =
      reinterpret_cast<Call>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name)));
  HANDLE h = ::OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, pid);
  if (!h) return false;
  // A missing ntdll entry point gives false; a non-negative status counts as success.
  const bool ok = call && call(h) >= 0;
  ::CloseHandle(h);
  return ok;
}
}  // namespace

bool SuspendProcess(std::uint32_t pid) { return WholeProcessCall(pid, "NtSuspendProcess"); }
// The result is discarded.
void ResumeProcess(std::uint32_t pid) { WholeProcessCall(pid, "NtResumeProcess"); }

std::uint32_t SelfPid() { return ::GetCurrentProcessId(); }

// Reports the startup show state, the startup flags and whether a console window exists, as one
// line for the log.
std::string WindowState() {
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  ::GetStartupInfoW(&si);
  return "show=" + std::to_string(si.wShowWindow) + " flags=" + std::to_string(si.dwFlags) +
         " console-window=" + (::GetConsoleWindow() ? "present" : "none");
}

// Nothing is opened here; the empty string means no error.
std::string OpenTunDevice(const std::string&, bool) { return ""; }

}  // namespace standin
