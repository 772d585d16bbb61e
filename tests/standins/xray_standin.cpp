// Test stand-in for xray.exe. Honours the invocations the system relies on:
//   -config F | run -config F        runs until killed: SOCKS5 inbound (no auth, CONNECT,
//                                    real TCP relay), HTTP proxy inbound (CONNECT and
//                                    absolute-form requests) and the "api" statistics inbound
//   run -test -config F              exit 0 only for a configuration it accepts
//   api statsquery -server=A         counters as JSON, one "name"/"value" per line
//   api statsquery -s A -pattern ""  the same
// Counters come as a real core keeps them: only with a "stats" member, one per tagged inbound
// and per tagged outbound as "policy.system" switches them on, each counting the payload that
// passed it. A relayed byte so shows in its inbound and in its outbound, and the statistics
// inbound counts the queries' own bytes.
//   version | -version               "Xray 1.8.4 (stand-in) ..."
// In the end-to-end world (CORVANE_WORLD=1) the SOCKS inbound relays through the server of
// the first outbound (settings.vnext[0] or settings.servers[0]): one line "CONNECT HOST:PORT"
// to it, "OK" back, then raw bytes; a "freedom" first outbound connects directly. A connection
// to the server that itself left through the tunnel (local address 10.0.85.x: the server's
// bypass route is missing) is dropped instead of looping back into the tunnel. Outside the
// world it always connects directly, so no test ever dials a configuration's real server.
// Fault switches, from CORVANE_XRAY_FAULT or the configuration's "corvaneStandinFault"
// (comma-separated): exit-now, exit-after=MS, hang, garbage-stats, reject-test, test-delay=MS,
// hang-stats (only "api statsquery" hangs), no-stats-api (the API inbound answers every gRPC call
// with grpc-status 12, as a core built without the statistics service).
// The API inbound also serves the statistics service as gRPC over HTTP/2 (QueryStats), as the
// real core does; CORVANE_XRAY_STATSQUERY_LOG=FILE gets one line per "api statsquery" run,
// CORVANE_XRAY_API_CALL_LOG=FILE one line per call the API answered.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/standins/grpc_stats_server.h"
#include "tests/standins/standin_os.h"

namespace {

using standin::Socket;

const char* const kVersionLine = "Xray 1.8.4 (stand-in) Custom (go1.21.4 windows/amd64)";

// Name -> value, made before any traffic flows; the map itself is never changed afterwards.
std::map<std::string, std::atomic<long long>> g_counters;

struct Counted {
  std::atomic<long long>* uplink = nullptr;
  std::atomic<long long>* downlink = nullptr;
};

void Count(std::atomic<long long>* counter, long long n) {
  if (counter) *counter += n;
}

struct Faults {
  bool exitNow = false, hang = false, garbageStats = false, rejectTest = false, hangStats = false, noStatsApi = false;
  int exitAfterMs = -1, testDelayMs = 0;

  void Add(const std::string& list) {
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
      const auto eq = item.find('=');
      const std::string key = item.substr(0, eq);
      const int value = eq == std::string::npos ? 0 : std::atoi(item.c_str() + eq + 1);
      if (key == "exit-now") exitNow = true;
      if (key == "hang") hang = true;
      if (key == "garbage-stats") garbageStats = true;
      if (key == "hang-stats") hangStats = true;
      if (key == "no-stats-api") noStatsApi = true;
      if (key == "reject-test") rejectTest = true;
      if (key == "exit-after") exitAfterMs = value;
      if (key == "test-delay") testDelayMs = value;
    }
  }
};

// The running instance's faults, for its statistics connections.
Faults g_faults;

bool LoadConfig(const std::string& path, nlohmann::json& config, std::string& error) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in) {
    error = "failed to open config: " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  // Tests that check what reached Xray read a copy of the configuration it was given.
  const std::string copyTo = standin::Env("CORVANE_XRAY_CONFIG_COPY");
  if (!copyTo.empty()) std::ofstream(copyTo, std::ios::binary) << text.str();
  config = nlohmann::json::parse(text.str(), nullptr, false);
  if (config.is_discarded() || !config.is_object()) {
    error = "failed to parse config: invalid JSON";
    return false;
  }
  if (!config.contains("inbounds") && !config.contains("outbounds")) {
    error = "config has neither inbounds nor outbounds";
    return false;
  }
  return true;
}

// --- counters -----------------------------------------------------------------------

struct StatsPolicy {
  bool enabled = false;  // the configuration has a "stats" member
  bool inboundUp = false, inboundDown = false, outboundUp = false, outboundDown = false;
};

StatsPolicy ReadStatsPolicy(const nlohmann::json& config) {
  StatsPolicy policy;
  policy.enabled = config.contains("stats") && config["stats"].is_object();
  const auto system = config.value("policy", nlohmann::json::object()).value("system", nlohmann::json::object());
  if (!system.is_object()) return policy;
  const auto flag = [&](const char* key) { return system.contains(key) && system[key].is_boolean() && system[key].get<bool>(); };
  policy.inboundUp = flag("statsInboundUplink");
  policy.inboundDown = flag("statsInboundDownlink");
  policy.outboundUp = flag("statsOutboundUplink");
  policy.outboundDown = flag("statsOutboundDownlink");
  return policy;
}

// The counters of one tagged inbound or outbound, registered as the policy says.
Counted Register(const StatsPolicy& policy, const std::string& kind, const std::string& tag) {
  Counted counted;
  if (!policy.enabled || tag.empty()) return counted;
  const bool inbound = kind == "inbound";
  const auto make = [&](const char* direction) {
    std::atomic<long long>& counter = g_counters[kind + ">>>" + tag + ">>>traffic>>>" + direction];
    counter.store(0);
    return &counter;
  };
  if (inbound ? policy.inboundUp : policy.outboundUp) counted.uplink = make("uplink");
  if (inbound ? policy.inboundDown : policy.outboundDown) counted.downlink = make("downlink");
  return counted;
}

// --- outbound -----------------------------------------------------------------------

struct Outbound {
  bool viaServer = false;
  std::string server;
  int port = 0;
  Counted counted;  // the first outbound's counters: where the relayed traffic leaves
};
Outbound g_outbound;

Outbound ChooseOutbound(const nlohmann::json& config) {
  Outbound out;
  if (standin::Env("CORVANE_WORLD") != "1") return out;
  const auto outbounds = config.value("outbounds", nlohmann::json::array());
  if (!outbounds.is_array() || outbounds.empty() || !outbounds[0].is_object()) return out;
  const auto& first = outbounds[0];
  if (first.value("protocol", std::string()) == "freedom") return out;
  out.viaServer = true;  // without a usable server nothing gets through, as with the real core
  const auto settings = first.value("settings", nlohmann::json::object());
  for (const char* list : {"vnext", "servers"}) {
    if (!settings.is_object() || !settings.contains(list) || !settings[list].is_array() || settings[list].empty()) continue;
    const auto& entry = settings[list][0];
    if (!entry.is_object()) continue;
    out.server = entry.value("address", std::string());
    if (entry.contains("port") && entry["port"].is_number_integer()) out.port = entry["port"].get<int>();
    break;
  }
  return out;
}

Socket Dial(const std::string& host, int port) {
  if (!g_outbound.viaServer) return standin::ConnectTcp(host, port);
  if (g_outbound.server.empty() || g_outbound.port <= 0) return standin::kNoSocket;
  const Socket s = standin::ConnectTcp(g_outbound.server, g_outbound.port);
  if (s == standin::kNoSocket) return s;
  if (standin::LocalAddress(s).rfind("10.0.85.", 0) == 0) {
    standin::Line(std::cerr, "[Warning] proxy/vless/outbound: connection to " + g_outbound.server + " went into the tunnel; dropped");
    standin::CloseSocket(s);
    return standin::kNoSocket;
  }
  const std::string line = "CONNECT " + host + ":" + std::to_string(port) + "\n";
  std::string answer;
  char c;
  standin::SetIoTimeout(s, 10000);
  bool ok = standin::SendAll(s, line.data(), line.size());
  while (ok && standin::RecvSome(s, &c, 1) == 1 && c != '\n') answer.push_back(c);
  standin::SetIoTimeout(s, 0);
  if (!ok || answer != "OK") {
    standin::CloseSocket(s);
    return standin::kNoSocket;
  }
  return s;
}

// --- SOCKS5 relay -----------------------------------------------------------------

void Pipe(Socket from, Socket to, std::atomic<long long>* inbound, std::atomic<long long>* outbound) {
  char buffer[16384];
  for (;;) {
    const std::size_t n = standin::RecvSome(from, buffer, sizeof buffer);
    if (n == 0 || !standin::SendAll(to, buffer, n)) break;
    Count(inbound, static_cast<long long>(n));
    Count(outbound, static_cast<long long>(n));
  }
  standin::ShutdownSend(to);
}

void ServeSocks(Socket client, Counted in) {
  unsigned char head[262];
  Socket target = standin::kNoSocket;
  do {
    if (!standin::RecvExact(client, reinterpret_cast<char*>(head), 2) || head[0] != 5) break;
    if (!standin::RecvExact(client, reinterpret_cast<char*>(head + 2), head[1])) break;
    const char noAuth[2] = {5, 0};
    if (!standin::SendAll(client, noAuth, 2)) break;
    if (!standin::RecvExact(client, reinterpret_cast<char*>(head), 4) || head[1] != 1) break;
    std::string host;
    if (head[3] == 1) {
      unsigned char a[4];
      if (!standin::RecvExact(client, reinterpret_cast<char*>(a), 4)) break;
      host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
    } else if (head[3] == 3) {
      unsigned char len = 0;
      if (!standin::RecvExact(client, reinterpret_cast<char*>(&len), 1)) break;
      host.resize(len);
      if (!standin::RecvExact(client, &host[0], len)) break;
    } else if (head[3] == 4) {
      unsigned char a[16];
      if (!standin::RecvExact(client, reinterpret_cast<char*>(a), 16)) break;
      char text[64];
      std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x", a[0] << 8 | a[1], a[2] << 8 | a[3], a[4] << 8 | a[5],
                    a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11], a[12] << 8 | a[13], a[14] << 8 | a[15]);
      host = text;
    } else {
      break;
    }
    unsigned char port[2];
    if (!standin::RecvExact(client, reinterpret_cast<char*>(port), 2)) break;
    target = Dial(host, port[0] << 8 | port[1]);
    const char reply[10] = {5, static_cast<char>(target == standin::kNoSocket ? 5 : 0), 0, 1, 0, 0, 0, 0, 0, 0};
    if (!standin::SendAll(client, reply, sizeof reply) || target == standin::kNoSocket) break;
    std::thread up(Pipe, client, target, in.uplink, g_outbound.counted.uplink);
    Pipe(target, client, in.downlink, g_outbound.counted.downlink);
    up.join();
  } while (false);
  standin::CloseSocket(target);
  standin::CloseSocket(client);
}

// --- HTTP proxy relay ---------------------------------------------------------------

// "host:port" or "host" (port `fallback`); brackets around an IPv6 host are dropped.
void SplitAuthority(const std::string& authority, std::string& host, int& port, int fallback) {
  const auto colon = authority.rfind(':');
  const bool hasPort = colon != std::string::npos && authority.find(']', colon) == std::string::npos;
  host = hasPort ? authority.substr(0, colon) : authority;
  port = hasPort ? std::atoi(authority.c_str() + colon + 1) : fallback;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

void ServeHttp(Socket client, Counted in) {
  Socket target = standin::kNoSocket;
  do {
    std::string head;
    char c;
    while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
      if (standin::RecvSome(client, &c, 1) != 1) break;
      head.push_back(c);
    }
    const auto lineEnd = head.find("\r\n");
    if (lineEnd == std::string::npos || head.find("\r\n\r\n") == std::string::npos) break;
    const std::string requestLine = head.substr(0, lineEnd);
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) break;
    const std::string method = requestLine.substr(0, sp1);
    const std::string uri = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string host;
    int port = 0;
    if (method == "CONNECT") {
      SplitAuthority(uri, host, port, 443);
      target = Dial(host, port);
      const std::string reply = target == standin::kNoSocket ? "HTTP/1.1 502 Bad Gateway\r\n\r\n"
                                                             : "HTTP/1.1 200 Connection established\r\n\r\n";
      if (!standin::SendAll(client, reply.data(), reply.size()) || target == standin::kNoSocket) break;
    } else {
      const std::string scheme = "http://";
      if (uri.compare(0, scheme.size(), scheme) != 0) break;
      const auto slash = uri.find('/', scheme.size());
      SplitAuthority(uri.substr(scheme.size(), slash - scheme.size()), host, port, 80);
      const std::string path = slash == std::string::npos ? "/" : uri.substr(slash);
      target = Dial(host, port);
      if (target == standin::kNoSocket) {
        const std::string reply = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
        standin::SendAll(client, reply.data(), reply.size());
        break;
      }
      // The request goes on in origin form, the rest of its head unchanged.
      const std::string forward = method + " " + path + requestLine.substr(sp2) + head.substr(lineEnd);
      if (!standin::SendAll(target, forward.data(), forward.size())) break;
      Count(in.uplink, static_cast<long long>(forward.size()));
      Count(g_outbound.counted.uplink, static_cast<long long>(forward.size()));
    }
    std::thread up(Pipe, client, target, in.uplink, g_outbound.counted.uplink);
    Pipe(target, client, in.downlink, g_outbound.counted.downlink);
    up.join();
  } while (false);
  standin::CloseSocket(target);
  standin::CloseSocket(client);
}

// One query: "stats" in, one "NAME VALUE" line per counter out. Through the statistics inbound
// the query's own bytes count there, as a real core counts its API inbound.
void ServeStats(Socket client, Counted in) {
  char request[16];
  std::string start;
  while (start.size() < 3) {
    const std::size_t n = standin::RecvSome(client, request, sizeof request);
    if (n == 0) break;
    start.append(request, n);
  }
  // The statistics service itself, as the core's API answers it in process.
  if (standin::LooksLikeHttp2(start)) {
    standin::GrpcStatsService service;
    service.counters = [] {
      std::map<std::string, std::int64_t> now;
      for (const auto& [name, value] : g_counters) now[name] = value.load();
      return now;
    };
    service.unimplemented = g_faults.noStatsApi;
    // Tests count the calls served, to wait for a number of polls instead of a time.
    service.served = [] {
      if (const std::string log = standin::Env("CORVANE_XRAY_API_CALL_LOG"); !log.empty())
        std::ofstream(std::filesystem::u8path(log), std::ios::binary | std::ios::app) << "QueryStats\n" << std::flush;
    };
    service.count = [in](std::size_t read, std::size_t written) {
      Count(in.uplink, static_cast<long long>(read));
      Count(in.downlink, static_cast<long long>(written));
    };
    standin::ServeGrpcStats(client, start, service);
    standin::CloseSocket(client);
    return;
  }
  Count(in.uplink, static_cast<long long>(start.size()));
  std::string reply;
  for (const auto& [name, value] : g_counters) reply += name + " " + std::to_string(value.load()) + "\n";
  if (standin::SendAll(client, reply.data(), reply.size())) Count(in.downlink, static_cast<long long>(reply.size()));
  standin::ShutdownSend(client);
  standin::CloseSocket(client);
}

using Serve = void (*)(Socket, Counted);

void AcceptLoop(Socket listener, Serve serve, Counted counted) {
  for (;;) {
    const Socket client = standin::AcceptTcp(listener);
    if (client == standin::kNoSocket) return;
    std::thread(serve, client, counted).detach();
  }
}

int RunClient(const std::string& configPath, Faults faults) {
  nlohmann::json config;
  std::string error;
  if (!LoadConfig(configPath, config, error)) {
    standin::Line(std::cerr, std::string("Failed to start: ") + error);
    return 23;
  }
  if (config.contains("corvaneStandinFault") && config["corvaneStandinFault"].is_string())
    faults.Add(config["corvaneStandinFault"].get<std::string>());
  if (faults.hang)
    for (;;) standin::SleepMs(1000);
  g_faults = faults;
  g_outbound = ChooseOutbound(config);
  const StatsPolicy policy = ReadStatsPolicy(config);
  const auto outbounds = config.value("outbounds", nlohmann::json::array());
  for (std::size_t i = 0; outbounds.is_array() && i < outbounds.size(); ++i) {
    const std::string tag = outbounds[i].is_object() ? outbounds[i].value("tag", std::string()) : std::string();
    const Counted counted = Register(policy, "outbound", tag);
    if (i == 0) g_outbound.counted = counted;
  }
  // The inbound the api's tag names carries the statistics queries ("api" also without one).
  std::string apiTag = "api";
  if (const auto api = config.find("api"); api != config.end() && api->is_object() && api->contains("tag") &&
                                            (*api)["tag"].is_string())
    apiTag = (*api)["tag"].get<std::string>();
  standin::Line(std::cout, std::string(kVersionLine));
  standin::Line(std::cout, std::string("A unified platform for anti-censorship."));
  if (faults.exitNow) {
    standin::Line(std::cerr, std::string("Failed to start: stand-in told to exit at once"));
    return 1;
  }
  std::vector<std::thread> loops;
  for (const auto& inbound : config.value("inbounds", nlohmann::json::array())) {
    if (!inbound.is_object() || !inbound.contains("port") || !inbound["port"].is_number_integer()) continue;
    const int port = inbound["port"].get<int>();
    const std::string listen = inbound.value("listen", std::string("127.0.0.1"));
    const std::string protocol = inbound.value("protocol", std::string());
    const std::string tag = inbound.value("tag", std::string());
    const Counted counted = Register(policy, "inbound", tag);
    Serve serve = nullptr;
    if (protocol == "socks") serve = ServeSocks;
    if (protocol == "http") serve = ServeHttp;
    if (tag == apiTag || tag == "api") serve = ServeStats;
    if (!serve) continue;
    const Socket listener = standin::ListenTcp(listen, port);
    if (listener == standin::kNoSocket) {
      standin::Line(std::cerr, std::string("Failed to start: failed to listen TCP on ") + listen + ":" + std::to_string(port));
      return 1;
    }
    standin::Line(std::cerr, std::string("[Info] transport/internet/tcp: listening TCP on ") + listen + ":" + std::to_string(port));
    loops.emplace_back(AcceptLoop, listener, serve, counted);
  }
  // The statistics service of a top-level "api" member with "listen": "host:port".
  const auto api = config.find("api");
  if (api != config.end() && api->is_object() && api->contains("listen") && (*api)["listen"].is_string()) {
    const std::string listen = (*api)["listen"].get<std::string>();
    const auto colon = listen.rfind(':');
    const Socket listener = colon == std::string::npos
                                ? standin::kNoSocket
                                : standin::ListenTcp(listen.substr(0, colon), std::atoi(listen.c_str() + colon + 1));
    if (listener == standin::kNoSocket) {
      standin::Line(std::cerr, std::string("Failed to start: failed to listen TCP on ") + listen);
      return 1;
    }
    // The API's own listener is no inbound: its queries count nowhere.
    loops.emplace_back(AcceptLoop, listener, ServeStats, Counted{});
  }
  std::error_code ec;
  standin::Line(std::cerr, "[Info] stand-in working folder: " + std::filesystem::current_path(ec).u8string());
  if (const std::string assets = standin::Env("XRAY_LOCATION_ASSET"); !assets.empty())
    standin::Line(std::cerr, "[Info] stand-in asset folder: " + assets);
  if (const std::string window = standin::WindowState(); !window.empty())
    standin::Line(std::cerr, "[Info] stand-in window: " + window);
  standin::Line(std::cerr, std::string("[Warning] core: Xray 1.8.4 started"));
  if (faults.exitAfterMs >= 0) {
    standin::SleepMs(faults.exitAfterMs);
    standin::Line(std::cerr, std::string("[Error] stand-in exits after ") + std::to_string(faults.exitAfterMs) + " ms");
    std::cout.flush();
    std::_Exit(1);
  }
  for (auto& loop : loops) loop.join();
  for (;;) standin::SleepMs(1000);
}

int RunTest(const std::string& configPath, const Faults& faults) {
  if (faults.hang)
    for (;;) standin::SleepMs(1000);
  if (faults.testDelayMs > 0) standin::SleepMs(faults.testDelayMs);
  nlohmann::json config;
  std::string error;
  if (faults.rejectTest) error = "stand-in told to refuse the configuration";
  if (error.empty() && LoadConfig(configPath, config, error)) {
    if (config.contains("corvaneStandinFault") && config["corvaneStandinFault"].is_string()) {
      Faults more;
      more.Add(config["corvaneStandinFault"].get<std::string>());
      if (more.rejectTest) error = "stand-in told to refuse the configuration";
    }
    if (error.empty()) {
      standin::Line(std::cout, std::string(kVersionLine) + "\nConfiguration OK.");
      return 0;
    }
  }
  standin::Line(std::cout, std::string(kVersionLine));
  standin::Line(std::cerr, std::string("Failed to start: ") + error);
  return 23;
}

void PrintCounter(std::ostream& out, const std::string& name, long long value, bool last) {
  out << "        {\n            \"name\": \"" << name << "\"";
  // Like the real core, a zero counter carries no value line.
  if (value != 0) out << ",\n            \"value\": " << value;
  out << "\n        }" << (last ? "" : ",") << "\n";
}

int RunStatsQuery(const std::string& server, const Faults& faults) {
  if (faults.hang || faults.hangStats)
    for (;;) standin::SleepMs(1000);
  if (faults.garbageStats) {
    std::cout << "\x01\x02 {{{ \"stat\" :: [ \"name\" \"value\": -x }\n<garbage>\n";
    return 0;
  }
  const auto colon = server.rfind(':');
  const std::string host = colon == std::string::npos ? server : server.substr(0, colon);
  const int port = colon == std::string::npos ? 0 : std::atoi(server.c_str() + colon + 1);
  const Socket s = standin::ConnectTcp(host, port);
  if (s == standin::kNoSocket) {
    standin::Line(std::cerr, std::string("failed to dial ") + server + ": connection refused");
    return 1;
  }
  standin::SendAll(s, "stats\n", 6);
  std::string reply;
  char buffer[256];
  while (std::size_t n = standin::RecvSome(s, buffer, sizeof buffer)) reply.append(buffer, n);
  standin::CloseSocket(s);
  std::vector<std::pair<std::string, long long>> counters;
  std::istringstream lines(reply);
  std::string name;
  long long value = 0;
  while (lines >> name >> value) counters.emplace_back(name, value);
  std::ostringstream out;
  if (counters.empty()) {
    out << "{}\n";
  } else {
    out << "{\n    \"stat\": [\n";
    for (std::size_t i = 0; i < counters.size(); ++i)
      PrintCounter(out, counters[i].first, counters[i].second, i + 1 == counters.size());
    out << "    ]\n}\n";
  }
  std::cout << out.str() << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  standin::NetInit();
  std::vector<std::string> args = standin::Arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  // Benchmarks count the runs a session starts: one line per run to CORVANE_XRAY_INVOCATIONS.
  if (const std::string runs = standin::Env("CORVANE_XRAY_INVOCATIONS"); !runs.empty()) {
    std::string line = "xray";
    for (const auto& arg : args) line += " " + arg;
    std::ofstream out(std::filesystem::u8path(runs), std::ios::binary | std::ios::app);
    out << (line + "\n") << std::flush;
  }
  Faults faults;
  faults.Add(standin::Env("CORVANE_XRAY_FAULT"));
  auto at = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };

  if (at(0) == "version" || at(0) == "-version") {
    if (faults.hang)
      for (;;) standin::SleepMs(1000);
    standin::Line(std::cout, std::string(kVersionLine) + "\nA unified platform for anti-censorship.");
    return 0;
  }
  if (at(0) == "-config" || at(0) == "-c") return RunClient(at(1), faults);
  if (at(0) == "run") {
    if (at(1) == "-test" && (at(2) == "-config" || at(2) == "-c")) return RunTest(at(3), faults);
    if (at(1) == "-config" || at(1) == "-c") return RunClient(at(2), faults);
  }
  if (at(0) == "api" && at(1) == "statsquery") {
    // Tests count these runs: a session whose API answers in process makes none.
    if (const std::string log = standin::Env("CORVANE_XRAY_STATSQUERY_LOG"); !log.empty())
      std::ofstream(std::filesystem::u8path(log), std::ios::binary | std::ios::app) << "api statsquery\n" << std::flush;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i].rfind("-server=", 0) == 0) return RunStatsQuery(args[i].substr(8), faults);
      if (args[i] == "-s") return RunStatsQuery(at(i + 1), faults);
    }
    standin::Line(std::cerr, std::string("statsquery: no server given"));
    return 1;
  }
  standin::Line(std::cerr, std::string("xray stand-in: unknown invocation"));
  return 2;
}
