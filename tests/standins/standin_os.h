#pragma once
// The little OS layer the test stand-ins need: TCP sockets, sleeping, the environment,
// finding and killing processes by image name, and a TUN device.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace standin {

using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

void NetInit();
Socket ListenTcp(const std::string& host, int port);
Socket AcceptTcp(Socket listener);
// The local port a socket is bound to, or 0.
int LocalPort(Socket s);
Socket ConnectTcp(const std::string& host, int port);
// ConnectTcp to an IPv4 or IPv6 address literal with a time limit; kNoSocket on failure or expiry.
Socket ConnectTcpWithin(const std::string& address, int port, int ms);
// Receives and sends on `s` fail after `ms` without progress.
void SetIoTimeout(Socket s, int ms);
// The local IPv4 address of a connected socket, or empty.
std::string LocalAddress(Socket s);
// Bytes moved, or 0 at end of stream or on error.
std::size_t SendSome(Socket s, const char* data, std::size_t size);
std::size_t RecvSome(Socket s, char* data, std::size_t size);
bool SendAll(Socket s, const char* data, std::size_t size);
bool RecvExact(Socket s, char* data, std::size_t size);
void ShutdownSend(Socket s);
void CloseSocket(Socket s);

void SleepMs(int ms);
// An environment value as UTF-8 (read as wide text on Windows); empty when unset.
std::string Env(const char* name);
// The program's arguments as UTF-8, argv[0] first (on Windows taken from the wide command
// line, so paths outside the ANSI code page arrive whole).
std::vector<std::string> Arguments(int argc, char** argv);
// The command line exactly as this process received it (Windows; UTF-8), else empty.
std::string ReceivedCommandLine();

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parentPid = 0;  // the creating process (Windows); 0 when unknown
  std::string imageName;  // file name of the executable
  std::string imagePath;  // full path when it can be had
};
std::vector<ProcessEntry> ListProcesses();
// An image name or path in the form two of them compare in: lower case, forward slashes.
std::string ComparablePath(std::string path);
bool KillProcess(std::uint32_t pid);
// Stops every thread of process `pid` (SIGSTOP, NtSuspendProcess), and lets them go on.
bool SuspendProcess(std::uint32_t pid);
void ResumeProcess(std::uint32_t pid);
std::uint32_t SelfPid();

// How this program was asked to show itself: "show=<wShowWindow> flags=<dwFlags> console-window=<none|present>"
// on Windows; empty elsewhere.
std::string WindowState();

// Creates the named TUN device and holds it (POSIX); nothing on Windows. Empty on success.
std::string OpenTunDevice(const std::string& name, bool privateNamespace);

}  // namespace standin

#include <ostream>

namespace standin {
// One whole line in one write, so a reader never sees it split.
inline void Line(std::ostream& out, const std::string& text) { out << (text + "\n") << std::flush; }
}  // namespace standin
