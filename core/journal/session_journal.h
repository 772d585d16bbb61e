#pragma once
// The session journal: what a running session has changed on the machine, kept in a small file
// so that a process killed mid-session can be undone by the next one. The engines record each
// change before they make it; a clean teardown removes the file.
//
// File format (one record per line, fields separated by one space, texts as "x" + hex bytes):
//   corvane session journal 2
//   owner PID IMAGE
//   OWNER route DESTINATION MASK GATEWAY INTERFACE     (INTERFACE "-": a host route via the
//                                                       physical gateway; else the adapter's
//                                                       default route)
//   OWNER dns INTERFACE
//   OWNER route6 PREFIX INTERFACE                      (only ::/1 and 8000::/1 on the adapter)
//   OWNER address6 ADDRESS INTERFACE                   (only fd00:85::2 on the adapter)
//   OWNER proxy ACCOUNT FLAGS SERVER BYPASS OURS       (the previous setting, and ours)
//   OWNER file PATH
//   OWNER child PID IMAGE                              (IMAGE: the program's full path)
//   end
// OWNER is "tunnel" or "proxy". A file without its "end" line is half-written.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::journal {

inline constexpr const char* kTunnelOwner = "tunnel";
inline constexpr const char* kProxyOwner = "proxy";
inline constexpr std::size_t kMaxJournalBytes = 64 * 1024;

struct RouteRecord {
  std::string destination;  // checked dotted IPv4
  std::string mask;         // checked contiguous mask
  std::string gateway;      // checked dotted IPv4
  std::string interfaceName;  // empty: the physical interface; else the tunnel adapter
};

// The IPv6 guard of a tunnel session: a route half or the adapter's private address.
struct Ipv6Record {
  std::string value;  // "::/1", "8000::/1" or "fd00:85::2"
  std::string interfaceName;
};

struct ProxyRecord {
  std::string account;  // whose per-user setting it is
  std::uint32_t flags = 0;
  std::string server;
  std::string bypass;
  std::string ours;  // the server text the session set
};

struct ChildRecord {
  std::uint32_t pid = 0;
  std::string image;  // UTF-8 full path of the xray.exe or tun2socks.exe that was started
};

struct Entry {
  enum class Kind { kRoute, kDns, kProxy, kFile, kChild, kRoute6, kAddress6 };
  std::string owner;
  Kind kind = Kind::kRoute;
  RouteRecord route;
  std::string dnsInterface;
  ProxyRecord proxy;
  std::string file;  // UTF-8 path text
  ChildRecord child;
  Ipv6Record ipv6;  // kRoute6, kAddress6
};

struct Journal {
  std::uint32_t ownerPid = 0;
  std::string ownerImage;
  std::vector<Entry> entries;
};

// The only adapter a journal may name.
inline constexpr const char* kTunnelAdapter = "Corvane";
// The IPv6 values the tunnel engine uses; a journal may name no other.
inline constexpr const char* kIpv6LowHalf = "::/1";
inline constexpr const char* kIpv6HighHalf = "8000::/1";
inline constexpr const char* kIpv6AdapterAddress = "fd00:85::2";

Entry RouteEntry(const std::string& owner, const RouteRecord& route);
Entry DnsEntry(const std::string& owner, const std::string& interfaceName);
Entry ProxyEntry(const std::string& owner, const ProxyRecord& proxy);
Entry FileEntry(const std::string& owner, const std::string& path);
Entry Route6Entry(const std::string& owner, const std::string& prefix, const std::string& interfaceName);
Entry Address6Entry(const std::string& owner, const std::string& address, const std::string& interfaceName);
Entry ChildEntry(const std::string& owner, std::uint32_t pid, const std::string& imagePath);
// True for "xray.exe" and "tun2socks.exe" (any case), the file names of the children.
bool IsChildImageName(const std::string& fileName);

std::string EncodeJournal(const Journal& journal);
// Strict: nothing is accepted that EncodeJournal would not write, and every address, mask,
// adapter name and image name is checked. On failure `why` says what was wrong.
std::optional<Journal> DecodeJournal(const std::string& bytes, std::string& why);

// Mask to prefix length; nothing for a mask whose bits are not contiguous.
std::optional<int> MaskPrefixLength(const std::string& mask);

// The service's journal name; any other process is "app-<account>".
inline constexpr const char* kServiceJournal = "service";

// The service's journal is <ProgramData>\Corvane\sessions\session-service.journal. A host
// app's is <LocalAppData>\Corvane\sessions\session-<name>.journal, the account's own folder,
// elevated or not, so the account's next host finds it there; an empty path when the account
// has no such folder.
std::filesystem::path JournalPath(const std::string& name);

// The file of one process. Thread-safe; each change rewrites the file atomically before it
// returns; a write that fails is reported once to the tunnel log and never fails the caller.
class SessionJournal {
 public:
  explicit SessionJournal(std::filesystem::path path);
  void Add(const Entry& entry);
  // Drops the route entries of `entry`'s owner equal to its route (a route that was moved).
  void RemoveRoute(const Entry& entry);
  // Drops the entries of `owner`; the file goes when none are left.
  void Forget(const std::string& owner);
  std::filesystem::path Path() const;

 private:
  void WriteLocked();

  mutable std::mutex mutex_;
  std::filesystem::path path_;
  Journal journal_;
  bool reportedFailure_ = false;
};

// The process's journal. Its name ("service", or "app-<account>" for the in-process path) is
// fixed by the first call of ProcessJournal; the service names itself before anything else.
void SetProcessJournalName(const std::string& name);
SessionJournal& ProcessJournal();
std::string ProcessJournalName();

}  // namespace corvane::journal
