// The session journal's text: what is written reads back the same, and nothing else is read.
#include <gtest/gtest.h>

#include "core/journal/session_journal.h"

namespace corvane::journal {
namespace {

// Builds a journal with file, child, route, DNS, IPv6 address, IPv6 route and proxy records under
// two owners. Its text must carry a non-ASCII path, spaces, semicolons and empty proxy fields.
Journal Sample() {
  Journal j;
  j.ownerPid = 4242;
  j.ownerImage = "corvane_tunnel_service.exe";
  j.entries.push_back(FileEntry(kTunnelOwner, "C:\\Users\\Zo\xC3\xAB Quinn\\AppData\\Local\\Temp\\tessarine_vpn\\vpn_config_1.json"));
  j.entries.push_back(ChildEntry(kTunnelOwner, 77, "C:\\Program Files\\Corvane\\xray\\xray.exe"));
  j.entries.push_back(ChildEntry(kTunnelOwner, 78, "C:\\Program Files\\Corvane\\xray\\tun2socks.exe"));
  j.entries.push_back(RouteEntry(kTunnelOwner, {"198.51.100.10", "255.255.255.255", "192.0.2.1", ""}));
  j.entries.push_back(RouteEntry(kTunnelOwner, {"0.0.0.0", "0.0.0.0", "10.0.85.1", "Corvane"}));
  j.entries.push_back(DnsEntry(kTunnelOwner, "Corvane"));
  j.entries.push_back(Address6Entry(kTunnelOwner, "fd00:85::2", "Corvane"));
  j.entries.push_back(Route6Entry(kTunnelOwner, "::/1", "Corvane"));
  j.entries.push_back(Route6Entry(kTunnelOwner, "8000::/1", "Corvane"));
  j.entries.push_back(ProxyEntry(kProxyOwner, {"S-1-5-21-1-2-3-1001", 3, "http=proxy.corp.test:8080", "<local>;*.corp", "socks=localhost:10808"}));
  j.entries.push_back(ProxyEntry(kProxyOwner, {"uid0", 1, "", "", "socks=localhost:1"}));
  return j;
}

TEST(JournalCodec, WhatIsWrittenReadsBackTheSame) {
  const Journal j = Sample();
  const std::string text = EncodeJournal(j);
  std::string why;
  const auto back = DecodeJournal(text, why);
  ASSERT_TRUE(back) << why;
  // Re-encoding the decoded journal must give identical text, which covers every field at once.
  EXPECT_EQ(EncodeJournal(*back), text);
  EXPECT_EQ(back->ownerPid, 4242u);
  ASSERT_EQ(back->entries.size(), j.entries.size());
  EXPECT_EQ(back->entries[0].file, j.entries[0].file);
  EXPECT_EQ(back->entries[1].child.image, "C:\\Program Files\\Corvane\\xray\\xray.exe");
  EXPECT_EQ(back->entries[4].route.interfaceName, "Corvane");
  EXPECT_EQ(back->entries[6].kind, Entry::Kind::kAddress6);
  EXPECT_EQ(back->entries[6].ipv6.value, "fd00:85::2");
  EXPECT_EQ(back->entries[8].kind, Entry::Kind::kRoute6);
  EXPECT_EQ(back->entries[8].ipv6.value, "8000::/1");
  EXPECT_EQ(back->entries[8].ipv6.interfaceName, "Corvane");
  EXPECT_EQ(back->entries[9].proxy.bypass, "<local>;*.corp");
  // An empty proxy server must come back empty.
  EXPECT_EQ(back->entries[10].proxy.server, "");
}

// Every cut of a whole journal is half-written: none of them is read.
TEST(JournalCodec, EveryTruncationIsRefused) {
  const std::string text = EncodeJournal(Sample());
  // Each prefix of 0 to size-1 bytes is tried, from the empty text up to the text lacking only its
  // last newline. A journal is read only once its closing "end" line is there with its newline.
  for (std::size_t n = 0; n < text.size(); ++n) {
    std::string why;
    EXPECT_FALSE(DecodeJournal(text.substr(0, n), why)) << n;
    // Each refusal must also say why.
    EXPECT_FALSE(why.empty());
  }
}

TEST(JournalCodec, HostileOrMalformedRecordsAreRefused) {
  // A valid header: format version 2 and an owner pid with a bare image name. Each record below is
  // placed between it and "end".
  const std::string head = "corvane session journal 2\nowner 12 corvane.exe\n";
  // "C:\x\xray.exe" in the field's hex, without its leading "x".
  const std::string xray = "433a5c785c787261792e657865";
  // Each record is refused on its own. The route, route6, address6 and dns records fail for shell
  // characters or stray quotes in a field, a carriage return, an out-of-range or zero-padded
  // octet, or a mask whose ones are not contiguous. They also fail for an interface other than
  // Corvane, a missing, doubled or extra field, or an address or prefix other than the ones the
  // engine writes.
  const std::string records[] = {
      "tunnel route 198.51.100.10&calc 255.255.255.255 192.0.2.1 -",
      "tunnel route 198.51.100.10 255.255.255.255 192.0.2.1 -\r",
      "tunnel route 999.1.1.1 255.255.255.255 192.0.2.1 -",
      "tunnel route 010.1.1.1 255.255.255.255 192.0.2.1 -",
      "tunnel route 198.51.100.10 255.0.255.0 192.0.2.1 -",
      "tunnel route 198.51.100.10 255.255.255.255 192.0.2.1\" & del x -",
      "tunnel route 0.0.0.0 0.0.0.0 10.0.85.1 Corvane\"&calc",
      "tunnel route 0.0.0.0 0.0.0.0 10.0.85.1 Ethernet",
      "tunnel route 198.51.100.10 255.255.255.255 192.0.2.1",
      "tunnel route 198.51.100.10  255.255.255.255 192.0.2.1 -",
      // Routes the engine never writes: recovery would delete what they name.
      "tunnel route 0.0.0.0 0.0.0.0 192.0.2.1 -",
      "tunnel route 0.0.0.0 255.255.255.255 192.0.2.1 -",
      "tunnel route 10.0.0.0 255.0.0.0 192.0.2.1 -",
      "tunnel route 127.0.0.1 255.255.255.255 192.0.2.1 -",
      "tunnel route 224.0.0.1 255.255.255.255 192.0.2.1 -",
      "tunnel route 255.255.255.255 255.255.255.255 192.0.2.1 -",
      "tunnel route 198.51.100.10 255.255.255.255 0.0.0.0 -",
      "tunnel route 198.51.100.0 255.255.255.0 10.0.85.1 Corvane",
      "tunnel route 0.0.0.0 0.0.0.0 192.0.2.1 Corvane",
      // IPv6: only the adapter's two route halves and its own address.
      "tunnel route6 ::/0 Corvane",
      "tunnel route6 2001:db8::/32 Corvane",
      "tunnel route6 ::/1 Ethernet",
      "tunnel route6 ::/1 Corvane\"&calc",
      "tunnel route6 ::/1",
      "tunnel route6 ::/1 Corvane x",
      "tunnel route6 8000::/1&calc Corvane",
      "tunnel address6 fd00:85::2/64 Corvane",
      "tunnel address6 2001:db8::2 Corvane",
      "tunnel address6 fd00:85::2 Ethernet",
      "tunnel address6 ::/1 Corvane",
      "tunnel route6 fd00:85::2 Corvane",
      "tunnel dns Ethernet",
      "tunnel dns Corvane all",
      "tunnel child 0 x" + xray,
      "tunnel child 077 x" + xray,
      "tunnel child 99999999999 x" + xray,
      "tunnel child 12 xray.exe",
      "tunnel child 12 x636d642e657865",                  // cmd.exe
      "tunnel child 12 x433a5c785c636d642e657865",        // C:\x\cmd.exe
      "tunnel child 12 x433a5c785c787261792e6578650a",    // a line end after the name
      "tunnel child 12 x" + xray + " x",
      "tunnel file 2f746d70",
      "tunnel file x2f746d7",
      "tunnel file x2f746d7g",
      "tunnel file x",
      "proxy proxy x01 1 x x",
      "proxy proxy x 1 x x x01",
      "proxy proxy x01 -1 x x x01",
      "stranger route 198.51.100.10 255.255.255.255 192.0.2.1 -",
      "tunnel reboot now",
  };
  // Child records are also refused for pid 0, a zero-padded or oversized pid, an image not in hex,
  // or an image such as cmd.exe. File paths are refused when the hex is empty, odd in length or
  // not hex. Proxy records are refused for a short field list or a negative number, and records
  // with an unknown owner or kind are refused too.
  for (const std::string& record : records) {
    std::string why;
    EXPECT_FALSE(DecodeJournal(head + record + "\nend\n", why)) << record;
    EXPECT_FALSE(why.empty()) << record;
  }
  std::string why;
  // The header and "end" alone make a valid, empty journal.
  EXPECT_TRUE(DecodeJournal(head + "end\n", why)) << why;
  EXPECT_TRUE(DecodeJournal(head + "tunnel child 12 x" + xray + "\nend\n", why)) << why;
  EXPECT_TRUE(DecodeJournal(head + "tunnel route6 8000::/1 Corvane\ntunnel address6 fd00:85::2 Corvane\nend\n", why)) << why;
  // A second "end" line, versions 1 and 3, and an owner image with a directory are each refused.
  EXPECT_FALSE(DecodeJournal(head + "end\nend\n", why));
  EXPECT_FALSE(DecodeJournal("corvane session journal 1\nowner 12 corvane.exe\nend\n", why));
  EXPECT_FALSE(DecodeJournal("corvane session journal 3\nowner 12 corvane.exe\nend\n", why));
  EXPECT_FALSE(DecodeJournal("corvane session journal 2\nowner 12 C:\\x\\corvane.exe\nend\n", why));
  // A record of kMaxJournalBytes bytes plus the header passes the size limit. The reason given is
  // "too large", not a complaint about the malformed record.
  EXPECT_FALSE(DecodeJournal(head + std::string(kMaxJournalBytes, 'x') + "\nend\n", why));
  EXPECT_EQ(why, "too large");
}

TEST(JournalCodec, MaskPrefixLengths) {
  EXPECT_EQ(MaskPrefixLength("0.0.0.0"), 0);
  EXPECT_EQ(MaskPrefixLength("255.255.0.0"), 16);
  EXPECT_EQ(MaskPrefixLength("255.255.255.255"), 32);
  EXPECT_EQ(MaskPrefixLength("255.255.255.128"), 25);
  EXPECT_FALSE(MaskPrefixLength("255.0.255.0"));
  EXPECT_FALSE(MaskPrefixLength("0.0.0.1"));
  EXPECT_FALSE(MaskPrefixLength("256.0.0.0"));
}

}  // namespace
}  // namespace corvane::journal
