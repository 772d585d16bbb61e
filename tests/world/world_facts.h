#pragma once
// The fixed facts of the end-to-end world that tests/world/run_in_world.sh builds. The
// runner and the Linux helper use the same values; a test reads them from here.
//
//   client namespace (the test program, the engine, the stand-ins)
//     eth0 192.0.2.2/24, default route via 192.0.2.1 metric 5, loopback
//       |
//     eth1 203.0.113.130/25, link down: a second network (gateway 203.0.113.129 on wan1)
//       |
//   gateway namespace ("the internet"), wan0 192.0.2.1/24, and on its loopback:
//     198.51.100.10:443  the VPN server relay        (vpn.corvane.test)
//     203.0.113.10:80    the HTTP server             (www.corvane.test)
//     203.0.113.20       the panel host, no service  (panel.corvane.test)
//     8.8.8.8, 1.1.1.1   DNS addresses, no service
//     [2001:db8:80::10]:80  the HTTP server over IPv6; wan0 also has 2001:db8:2::1/64, the
//                           client no IPv6 of its own until a test gives it some
//
// Host names resolve through the world's own hosts file; any other name fails at once
// (its name server is 192.0.2.1, where nothing answers). No packet leaves the namespaces.
namespace corvane::world {

inline constexpr const char* kClientAddress = "192.0.2.2";
inline constexpr const char* kClientInterface = "eth0";
inline constexpr const char* kPhysicalGateway = "192.0.2.1";
inline constexpr int kPhysicalMetric = 5;

// The second network a test can switch the client to: eth1, link down until then.
inline constexpr const char* kSecondInterface = "eth1";
inline constexpr const char* kSecondAddress = "203.0.113.130";
inline constexpr const char* kSecondGateway = "203.0.113.129";

inline constexpr const char* kServerAddress = "198.51.100.10";
inline constexpr const char* kServerName = "vpn.corvane.test";
inline constexpr int kServerPort = 443;

inline constexpr const char* kHttpAddress = "203.0.113.10";
inline constexpr const char* kHttpName = "www.corvane.test";
inline constexpr int kHttpPort = 80;
// GET / returns this body; GET /bytes/N returns N bytes of 'x' (N up to 64 MiB).
inline constexpr const char* kHttpBody = "Corvane world: this page came through\n";

// IPv6: the server (gateway loopback), the gateway's end of the first link, and the address
// a test may give the client on eth0 (with a default route via the gateway).
inline constexpr const char* kHttpAddress6 = "2001:db8:80::10";
inline constexpr const char* kGatewayAddress6 = "2001:db8:2::1";
inline constexpr const char* kClientAddress6 = "2001:db8:2::2";

inline constexpr const char* kPanelAddress = "203.0.113.20";
inline constexpr const char* kPanelName = "panel.corvane.test";

inline constexpr const char* kTunnelAddress = "10.0.85.2";
inline constexpr const char* kTunnelGateway = "10.0.85.1";

}  // namespace corvane::world
