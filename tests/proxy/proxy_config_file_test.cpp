/*
 * Checks the local port helpers and the preparation of a user's configuration file. A listening
 * socket held open shows that IsPortFree reports a taken port and that FindFreePort returns one it
 * calls free. PrepareProxyConfig rewrites the file in place: a taken inbound port is moved, line
 * ends become LF, a stats member is present, and an API member sits between log and dns.
 * DetectApiAddress then reads the API address back from the file, and it must match the runner's.
 * A file that cannot be read, or holds a number too large, leaves both the file and the runner's
 * address unchanged.
 */
#include "core/proxy/proxy_config_file.h"

#include <gtest/gtest.h>

#include "core/proxy/local_ports.h"
#include "core/proxy/proxy_config_text.h"
#include "core/proxy/xray_runner.h"
#include "tests/proxy/proxy_world.h"
#include "tests/standins/standin_os.h"

namespace corvane {
namespace {

using testing::FreeLoopbackPort;
using testing::ProxyWorld;
using testing::ReadFileBytes;
using testing::UserConfig;

// Holds 127.0.0.1:port for the life of the object.
struct HeldPort {
  standin::Socket socket;
  int port;
  // Binding port 0 takes a free port, and the socket keeps listening until destruction, so the
  // port stays taken for the whole test.
  HeldPort() : socket(standin::ListenTcp("127.0.0.1", 0)), port(standin::LocalPort(socket)) {}
  ~HeldPort() { standin::CloseSocket(socket); }
};

TEST(LocalPorts, HeldPortsAreTakenAndFreePortsAreFree) {
  // Called before HeldPort, whose member initializers open a socket.
  standin::NetInit();
  HeldPort held;
  EXPECT_FALSE(IsPortFree(held.port));
  const std::uint16_t free = FindFreePort();
  ASSERT_NE(free, 0);
  EXPECT_TRUE(IsPortFree(free));
}

TEST(PrepareProxyConfig, MovesTakenPortsAddsStatisticsAndTheApiMember) {
  ProxyWorld world;
  XrayRunner engine{world.xray()};
  standin::NetInit();
  HeldPort held;
  const std::string original = UserConfig(held.port);
  std::string crlf;
  // Every '\n' becomes "\r\n", for example "{\n" becomes "{\r\n", so the check below shows the
  // prepared file holds no '\r'.
  for (char c : original) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto path = world.WriteConfig("user.json", crlf);

  ASSERT_TRUE(PrepareProxyConfig(engine, path));
  const std::string text = ReadFileBytes(path);
  EXPECT_EQ(text.find('\r'), std::string::npos);  // read as text, written as bytes
  const std::uint16_t socks = SocksPortOf(text);
  EXPECT_NE(socks, held.port);
  EXPECT_TRUE(IsPortFree(socks));
  EXPECT_NE(text.find("\"port\": 0,"), std::string::npos);  // port 0 stays
  EXPECT_NE(text.find("\"stats\": {}"), std::string::npos);
  EXPECT_EQ(text.find("\"statsInboundUplink\""), std::string::npos);  // the user's own policy stays alone
  const auto address = DetectApiAddress(path);
  ASSERT_TRUE(address);
  // The runner's address must equal the one read from the file, so traffic is queried where the
  // file says.
  EXPECT_EQ(engine.ApiAddress(), *address);
  EXPECT_EQ(address->rfind("127.0.0.1:", 0), 0u);
  // The API member follows the log member.
  EXPECT_LT(text.find("\"log\""), text.find("\"api\""));
  EXPECT_LT(text.find("\"api\""), text.find("\"dns\""));
}

TEST(PrepareProxyConfig, ATakenApiPortMovesTheInsertedMember) {
  ProxyWorld world;
  XrayRunner engine{world.xray()};
  standin::NetInit();
  // If another process already holds the default API port, listen fails and held is false, but the
  // port is taken either way.
  const standin::Socket api = standin::ListenTcp("127.0.0.1", kDefaultApiPort);
  const bool held = api != standin::kNoSocket;
  const auto path = world.WriteConfig("noapi.json", "{\"inbounds\": [{\"port\": 1080, \"protocol\": \"socks\"}]}");
  ASSERT_TRUE(PrepareProxyConfig(engine, path));
  const auto address = DetectApiAddress(path);
  ASSERT_TRUE(address);
  EXPECT_EQ(engine.ApiAddress(), *address);
  EXPECT_NE(*address, "127.0.0.1:10085");  // held by us or by someone else
  // Closed only when this test opened it.
  if (held) standin::CloseSocket(api);
}

TEST(PrepareProxyConfig, FilesThatCannotBeReadOrNameNoApi) {
  ProxyWorld world;
  XrayRunner engine{world.xray()};
  // An address set beforehand shows that a failed preparation leaves the runner's address as it
  // was.
  engine.SetApiAddress("127.0.0.1:1");
  EXPECT_FALSE(PrepareProxyConfig(engine, world.root() / "missing.json"));
  EXPECT_FALSE(DetectApiAddress(world.root() / "missing.json"));
  // A number beyond 32 bits abandons the preparation: nothing is written.
  const std::string huge = "{\"inbounds\": [{\"port\": 99999999999}]}";
  const auto path = world.WriteConfig("huge.json", huge);
  EXPECT_FALSE(PrepareProxyConfig(engine, path));
  // Byte-for-byte equality shows the file was not rewritten.
  EXPECT_EQ(ReadFileBytes(path), huge);
  EXPECT_EQ(engine.ApiAddress(), "127.0.0.1:1");
  EXPECT_FALSE(DetectApiAddress(path));
  // Its own API inbound, named by the api's tag.
  const auto given = world.WriteConfig(
      "given.json", "{\"api\": {\"tag\": \"api\"}, \"inbounds\": [{\"port\": 10090, \"protocol\": \"dokodemo-door\", \"tag\": \"api\"}]}");
  // The api's tag "api" matches the dokodemo-door inbound with that tag, so that inbound's port
  // 10090 on loopback becomes the address.
  EXPECT_EQ(DetectApiAddress(given).value_or(""), "127.0.0.1:10090");
}

}  // namespace
}  // namespace corvane
