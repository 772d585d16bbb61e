/*
 * Keeps a text journal of the system changes a session makes, each tagged with an owner: routes,
 * DNS, IPv6 guard entries, proxy settings, files and child processes. EncodeJournal writes a
 * header, an owner line with pid and image, one space-separated record per entry and an "end"
 * line. DecodeJournal accepts only that exact shape and checks each record against the narrow set
 * of values the tunnel engine writes. SessionJournal holds its entries under a mutex and, after
 * every change, makes its folder private and rewrites the whole file through
 * ReplaceFileAtomically. One process-wide journal is named once and created on first use.
 */
#include "core/journal/session_journal.h"

#include <algorithm>
#include <system_error>

#include "core/journal/journal_os.h"
#include "core/log/tunnel_log.h"
#include "core/net/address_text.h"
#include "core/os/folders.h"
#include "core/os/secure_files.h"

namespace corvane::journal {

namespace {

// Version line; a file with any other first line is refused as not a journal.
constexpr const char* kHeader = "corvane session journal 2";
// Add drops entries past this count, and DecodeJournal refuses a file holding more.
constexpr std::size_t kMaxEntries = 256;

// Free text is hex-encoded behind an "x", so it never holds the spaces or newlines that split
// fields, and even empty text gives a non-empty field.
std::string Hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "x";
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Accepts only lower-case hex digits, the ones Hex writes.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> Unhex(const std::string& field) {
  // An "x" followed by whole pairs has an odd length, so an even length means a split pair.
  if (field.empty() || field[0] != 'x' || field.size() % 2 == 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < field.size(); i += 2) {
    const int high = HexDigit(field[i]), low = HexDigit(field[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// Decimal without sign or leading zero, at most `limit`.
std::optional<std::uint32_t> Number(const std::string& field, std::uint32_t limit) {
  // Ten digits at most keep the value within 64 bits before the limit check. Leading zeros are
  // refused so each number has one spelling: "07" fails, while "0" passes.
  if (field.empty() || field.size() > 10 || (field.size() > 1 && field[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > limit) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Splits at every single space, so two spaces in a row give an empty field, which DecodeJournal
// refuses.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const auto space = line.find(' ', start);
    fields.push_back(line.substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) return fields;
    start = space + 1;
  }
}

// The file name after the last separator of either kind.
std::string FileNamePart(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text)
    if (c < ' ' || c == 0x7f) return true;
  return false;
}

// A file name without folders, spaces or control characters.
bool IsPlainImageName(const std::string& image) {
  // The owner image goes into the owner line unencoded, so it must hold no space, newline or
  // folder part.
  if (image.empty() || image.size() > 255) return false;
  for (unsigned char c : image)
    if (c <= ' ' || c == '/' || c == '\\' || c == ':' || c == 0x7f) return false;
  return image != "." && image != "..";
}

bool IsNameChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// An address a host route may lead to: not the whole network, broadcast, loopback or multicast.
bool IsHostAddress(const std::string& address) {
  if (address == "0.0.0.0" || address == "255.255.255.255") return false;
  const auto first = std::stoul(address.substr(0, address.find('.')));
  return first != 0 && first != 127 && first < 224;
}

// Only the two kinds the tunnel engine writes: a host route via the physical gateway, and the
// adapter's default route exactly as it adds it. Recovery deletes what a record names.
bool CheckRoute(const RouteRecord& route, std::string& why) {
  // The text must come back from CheckedIPv4 unchanged, so only that spelling of an address is
  // accepted.
  if (CheckedIPv4(route.destination) != route.destination || route.destination.empty())
    return (why = "bad route destination"), false;
  if (!MaskPrefixLength(route.mask)) return (why = "bad route mask"), false;
  if (CheckedIPv4(route.gateway) != route.gateway || route.gateway.empty()) return (why = "bad route gateway"), false;
  if (route.interfaceName.empty()) {
    if (route.mask != "255.255.255.255") return (why = "not a host route"), false;
    if (!IsHostAddress(route.destination) || !IsHostAddress(route.gateway)) return (why = "bad host route"), false;
    return true;
  }
  if (route.interfaceName != kTunnelAdapter) return (why = "bad route interface"), false;
  if (route.destination != "0.0.0.0" || route.mask != "0.0.0.0" || route.gateway != "10.0.85.1")
    return (why = "not the adapter's default route"), false;
  return true;
}

Entry OwnedEntry(const std::string& owner, Entry::Kind kind) {
  Entry e;
  e.owner = owner;
  e.kind = kind;
  return e;
}

// DecodeJournal passes at least three non-empty fields (owner, kind, one value). Each kind needs
// its own field count, and a known kind with the wrong count falls through to "unknown record".
std::optional<Entry> DecodeEntry(const std::vector<std::string>& f, std::string& why) {
  Entry entry;
  entry.owner = f[0];
  if (entry.owner != kTunnelOwner && entry.owner != kProxyOwner) return (why = "unknown owner"), std::nullopt;
  const std::string& kind = f[1];
  if (kind == "route" && f.size() == 6) {
    if (f[5] != "-" && f[5] != kTunnelAdapter) return (why = "bad route interface"), std::nullopt;
    entry.kind = Entry::Kind::kRoute;
    entry.route = RouteRecord{f[2], f[3], f[4], f[5] == "-" ? std::string() : f[5]};
    if (!CheckRoute(entry.route, why)) return std::nullopt;
    return entry;
  }
  if (kind == "dns" && f.size() == 3) {
    if (f[2] != kTunnelAdapter) return (why = "bad dns interface"), std::nullopt;
    entry.kind = Entry::Kind::kDns;
    entry.dnsInterface = f[2];
    return entry;
  }
  if ((kind == "route6" || kind == "address6") && f.size() == 4) {
    if (f[3] != kTunnelAdapter) return (why = "bad ipv6 interface"), std::nullopt;
    const bool route = kind == "route6";
    if (route ? (f[2] != kIpv6LowHalf && f[2] != kIpv6HighHalf) : f[2] != kIpv6AdapterAddress)
      return (why = "not the adapter's ipv6 guard"), std::nullopt;
    entry.kind = route ? Entry::Kind::kRoute6 : Entry::Kind::kAddress6;
    entry.ipv6 = Ipv6Record{f[2], f[3]};
    return entry;
  }
  if (kind == "proxy" && f.size() == 7) {
    entry.kind = Entry::Kind::kProxy;
    const auto account = Unhex(f[2]);
    const auto flags = Number(f[3], 0xffffffffu);
    const auto server = Unhex(f[4]);
    const auto bypass = Unhex(f[5]);
    const auto ours = Unhex(f[6]);
    // The account and our own value must be non-empty, while server and bypass may be empty,
    // written as "x".
    if (!account || !flags || !server || !bypass || !ours || account->empty() || ours->empty())
      return (why = "bad proxy record"), std::nullopt;
    entry.proxy = ProxyRecord{*account, *flags, *server, *bypass, *ours};
    return entry;
  }
  if (kind == "file" && f.size() == 3) {
    const auto path = Unhex(f[2]);
    // A path with a NUL inside is refused, since C-string OS calls would stop at it.
    if (!path || path->empty() || path->find('\0') != std::string::npos) return (why = "bad file record"), std::nullopt;
    entry.kind = Entry::Kind::kFile;
    entry.file = *path;
    return entry;
  }
  if (kind == "child" && f.size() == 4) {
    const auto pid = Number(f[2], 0x7fffffffu);
    const auto image = Unhex(f[3]);
    // Whatever folder it names, the record's file name must be one of the two child programs
    // IsChildImageName allows, checked regardless of case.
    if (!pid || *pid == 0 || !image || HasControlCharacter(*image) || !IsChildImageName(FileNamePart(*image)))
      return (why = "bad child record"), std::nullopt;
    entry.kind = Entry::Kind::kChild;
    entry.child = ChildRecord{*pid, *image};
    return entry;
  }
  why = "unknown record";
  return std::nullopt;
}

// Checks `folder` (a journal's) or makes it private. Below the program-data folder only a
// process whose folders belong to the machine creates or takes over a folder; any other uses
// it only as it is, so no user ever owns "<ProgramData>\Corvane".
bool EnsureJournalFolder(const std::filesystem::path& folder, os::OsError* error) {
  if (folder.empty()) return false;
  const auto parent = folder.parent_path();
  const auto below = folder.lexically_relative(os::ProgramDataDir());
  // Example: with ProgramDataDir at C:\ProgramData, C:\ProgramData\Corvane\sessions gives
  // Corvane\sessions and counts as a machine folder, while a folder under a user profile gives a
  // path starting with "..".
  const bool machine = !below.empty() && *below.begin() != "..";
  // A process that may not create machine folders only checks both levels and fails if either is
  // not secure.
  if (machine && !os::CreatesMachineFolders())
    return os::IsSecureFolder(parent, error) && os::IsSecureFolder(folder, error);
  std::error_code ec;
  if (machine)
    return os::EnsureSecureFolder(parent, os::FolderAccess::kReadableByUsers, error) &&
           os::EnsureSecureFolder(folder, os::FolderAccess::kPrivate, error);
  // The account's own: an elevated host leaves it usable by the next, unelevated one.
  return (std::filesystem::is_directory(parent, ec) ||
          os::EnsureSecureFolder(parent, os::FolderAccess::kAccountPrivate, error)) &&
         os::EnsureSecureFolder(folder, os::FolderAccess::kAccountPrivate, error);
}

}  // namespace

bool IsChildImageName(const std::string& fileName) {
  std::string lower;
  // Lowers ASCII letters only, independent of locale.
  for (char c : fileName) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "xray.exe" || lower == "tun2socks.exe";
}

std::optional<int> MaskPrefixLength(const std::string& mask) {
  if (CheckedIPv4(mask) != mask || mask.empty()) return std::nullopt;
  std::uint32_t bits = 0;
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const auto dot = mask.find('.', start);
    bits = bits << 8 | static_cast<std::uint32_t>(std::stoul(mask.substr(start, dot - start)));
    start = dot + 1;
  }
  int length = 0;
  while (length < 32 && (bits & (0x80000000u >> length))) ++length;
  // Shifting a 32-bit value by 32 is undefined, so length 0 is handled apart.
  const std::uint32_t expected = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  if (bits != expected) return std::nullopt;
  return length;
}

Entry RouteEntry(const std::string& owner, const RouteRecord& route) {
  Entry e = OwnedEntry(owner, Entry::Kind::kRoute);
  e.route = route;
  return e;
}

Entry DnsEntry(const std::string& owner, const std::string& interfaceName) {
  Entry e = OwnedEntry(owner, Entry::Kind::kDns);
  e.dnsInterface = interfaceName;
  return e;
}

Entry ProxyEntry(const std::string& owner, const ProxyRecord& proxy) {
  Entry e = OwnedEntry(owner, Entry::Kind::kProxy);
  e.proxy = proxy;
  return e;
}

Entry FileEntry(const std::string& owner, const std::string& path) {
  Entry e = OwnedEntry(owner, Entry::Kind::kFile);
  e.file = path;
  return e;
}

Entry Route6Entry(const std::string& owner, const std::string& prefix, const std::string& interfaceName) {
  Entry e = OwnedEntry(owner, Entry::Kind::kRoute6);
  e.ipv6 = Ipv6Record{prefix, interfaceName};
  return e;
}

Entry Address6Entry(const std::string& owner, const std::string& address, const std::string& interfaceName) {
  Entry e = OwnedEntry(owner, Entry::Kind::kAddress6);
  e.ipv6 = Ipv6Record{address, interfaceName};
  return e;
}

Entry ChildEntry(const std::string& owner, std::uint32_t pid, const std::string& imagePath) {
  Entry e = OwnedEntry(owner, Entry::Kind::kChild);
  e.child = ChildRecord{pid, imagePath};
  return e;
}

std::string EncodeJournal(const Journal& journal) {
  std::string out = std::string(kHeader) + "\n";
  // The image is written unencoded; the constructor has already replaced any name IsPlainImageName
  // rejects.
  out += "owner " + std::to_string(journal.ownerPid) + " " + journal.ownerImage + "\n";
  for (const Entry& e : journal.entries) {
    out += e.owner;
    switch (e.kind) {
      case Entry::Kind::kRoute:
        out += " route " + e.route.destination + " " + e.route.mask + " " + e.route.gateway + " " +
               (e.route.interfaceName.empty() ? std::string("-") : e.route.interfaceName);
        break;
      case Entry::Kind::kDns:
        out += " dns " + e.dnsInterface;
        break;
      case Entry::Kind::kProxy:
        // Flags go out in decimal and every free-text field in hex, the form DecodeEntry expects
        // for each field.
        out += " proxy " + Hex(e.proxy.account) + " " + std::to_string(e.proxy.flags) + " " + Hex(e.proxy.server) + " " +
               Hex(e.proxy.bypass) + " " + Hex(e.proxy.ours);
        break;
      case Entry::Kind::kFile:
        out += " file " + Hex(e.file);
        break;
      case Entry::Kind::kChild:
        out += " child " + std::to_string(e.child.pid) + " " + Hex(e.child.image);
        break;
      case Entry::Kind::kRoute6:
        out += " route6 " + e.ipv6.value + " " + e.ipv6.interfaceName;
        break;
      case Entry::Kind::kAddress6:
        out += " address6 " + e.ipv6.value + " " + e.ipv6.interfaceName;
        break;
    }
    out += "\n";
  }
  out += "end\n";
  return out;
}

std::optional<Journal> DecodeJournal(const std::string& bytes, std::string& why) {
  why.clear();
  if (bytes.size() > kMaxJournalBytes) return (why = "too large"), std::nullopt;
  if (bytes.empty() || bytes.back() != '\n') return (why = "half-written"), std::nullopt;
  std::vector<std::string> lines;
  // The last byte is a newline, so every find succeeds and no empty trailing line is produced.
  for (std::size_t start = 0; start < bytes.size();) {
    const auto end = bytes.find('\n', start);
    lines.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 3 || lines.front() != kHeader) return (why = "not a session journal"), std::nullopt;
  if (lines.back() != "end") return (why = "half-written"), std::nullopt;
  // The header, owner and end lines are not records.
  if (lines.size() - 3 > kMaxEntries) return (why = "too many records"), std::nullopt;
  Journal journal;
  const auto owner = Fields(lines[1]);
  if (owner.size() != 3 || owner[0] != "owner") return (why = "bad owner line"), std::nullopt;
  const auto pid = Number(owner[1], 0x7fffffffu);
  if (!pid || !IsPlainImageName(owner[2])) return (why = "bad owner line"), std::nullopt;
  journal.ownerPid = *pid;
  journal.ownerImage = owner[2];
  // One bad record refuses the whole journal, with why naming the reason.
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    const auto fields = Fields(lines[i]);
    if (fields.size() < 3) return (why = "bad record"), std::nullopt;
    for (const auto& field : fields)
      if (field.empty()) return (why = "bad record"), std::nullopt;
    auto entry = DecodeEntry(fields, why);
    if (!entry) return std::nullopt;
    journal.entries.push_back(std::move(*entry));
  }
  return journal;
}

std::filesystem::path JournalPath(const std::string& name) {
  const std::string file = "session-" + name + ".journal";
  // The service's journal is machine-wide under program data, and any other name goes in the
  // account's local data. With no such folder the path is empty, and WriteLocked reports that
  // case.
  if (name == kServiceJournal) return os::ProgramDataDir() / "Corvane" / "sessions" / file;
  const auto local = os::LocalAppDataDir();
  return local ? *local / "Corvane" / "sessions" / file : std::filesystem::path();
}

SessionJournal::SessionJournal(std::filesystem::path path) : path_(std::move(path)) {
  journal_.ownerPid = CurrentProcessId();
  journal_.ownerImage = CurrentImageName();
  if (!IsPlainImageName(journal_.ownerImage)) journal_.ownerImage = "unknown";
}

void SessionJournal::Add(const Entry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // New entries past the cap are dropped silently, so the file never holds more records than
  // DecodeJournal accepts.
  if (journal_.entries.size() >= kMaxEntries) return;
  journal_.entries.push_back(entry);
  WriteLocked();
}

void SessionJournal::RemoveRoute(const Entry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto same = [&](const Entry& e) {
    return e.kind == Entry::Kind::kRoute && e.owner == entry.owner && e.route.destination == entry.route.destination &&
           e.route.mask == entry.route.mask && e.route.gateway == entry.route.gateway &&
           e.route.interfaceName == entry.route.interfaceName;
  };
  // Every record equal in owner, destination, mask, gateway and interface is removed, duplicates
  // included; nothing is written when none matched.
  const auto end = std::remove_if(journal_.entries.begin(), journal_.entries.end(), same);
  if (end == journal_.entries.end()) return;
  journal_.entries.erase(end, journal_.entries.end());
  WriteLocked();
}

void SessionJournal::Forget(const std::string& owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Entry> kept;
  for (auto& e : journal_.entries)
    if (e.owner != owner) kept.push_back(std::move(e));
  const bool had = kept.size() != journal_.entries.size();
  journal_.entries = std::move(kept);
  // If entries remain, the file is rewritten only when something was removed. If none remain, the
  // file is deleted, also when it exists from an earlier run while memory holds nothing.
  if (!journal_.entries.empty()) {
    if (had) WriteLocked();
    return;
  }
  std::error_code ec;
  if (had || std::filesystem::exists(path_, ec)) std::filesystem::remove(path_, ec);
}

std::filesystem::path SessionJournal::Path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

// The caller must hold mutex_.
void SessionJournal::WriteLocked() {
  os::OsError error;
  // Recovery acts on what a journal says, so nobody but this account and the system may
  // put one there: a folder of its own with a private access list.
  if (EnsureJournalFolder(path_.parent_path(), &error) && ReplaceFileAtomically(path_, EncodeJournal(journal_), &error))
    return;
  // Only the first failure is logged, so a folder that stays unusable does not flood the log.
  if (reportedFailure_) return;
  reportedFailure_ = true;
  TunnelLog("Session journal not written: " +
            (path_.empty() ? std::string("the account has no local application data folder") : os::Describe(error)));
}

namespace {

std::mutex& NameMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& NameSlot() {
  static std::string name;
  return name;
}

// Keeps only letters, digits and '-', so "uid1000" gives "app-uid1000" and a Windows SID keeps its
// dashes.
std::string DefaultName() {
  std::string account;
  for (char c : CurrentAccount())
    if (IsNameChar(c)) account += c;
  return "app-" + (account.empty() ? std::string("unknown") : account);
}

}  // namespace

void SetProcessJournalName(const std::string& name) {
  std::lock_guard<std::mutex> lock(NameMutex());
  // The first name set wins; a later call, or one made after the default was taken, changes
  // nothing.
  if (NameSlot().empty()) NameSlot() = name;
}

std::string ProcessJournalName() {
  std::lock_guard<std::mutex> lock(NameMutex());
  if (NameSlot().empty()) NameSlot() = DefaultName();
  return NameSlot();
}

SessionJournal& ProcessJournal() {
  // The path is fixed on first use, so a name set afterwards does not move the journal.
  static SessionJournal journal(JournalPath(ProcessJournalName()));
  return journal;
}

}  // namespace corvane::journal
