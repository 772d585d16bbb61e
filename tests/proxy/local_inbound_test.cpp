// Which local inbound the system proxy names, how it is written, and the API services a core
// run by the service may offer.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/proxy/proxy_config_text.h"
#include "core/proxy/system_proxy.h"

namespace corvane {
namespace {

// One row: a configuration text and the kind and port LocalProxyInbound should report for it.
struct InboundCase {
  const char* name;
  std::string text;
  std::optional<LocalProxyKind> kind;  // nothing: no local proxy inbound
  // Compared only when kind is set; rows without a kind carry 0.
  std::uint16_t port;
};

class LocalInboundTable : public ::testing::TestWithParam<InboundCase> {};

TEST_P(LocalInboundTable, FindsTheInboundXrayListensOn) {
  const InboundCase& c = GetParam();
  const auto found = LocalProxyInbound(c.text);
  // Presence is checked first, so a wrong found-or-not fails with the text shown before kind and
  // port are read.
  ASSERT_EQ(found.has_value(), c.kind.has_value()) << c.text;
  if (!found) return;
  EXPECT_EQ(found->kind, *c.kind);
  EXPECT_EQ(found->port, c.port);
}

// The rows show that key order inside an inbound does not matter, that line and block comments
// hide entries, that socks is chosen over an earlier http, that port 0 counts as no listener, and
// that protocol words in outbounds or nested settings are not inbound protocols.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalInboundTable,
    ::testing::Values(
        InboundCase{"SocksPortBeforeProtocol",
                    R"({"inbounds": [{"port": 10808, "listen": "127.0.0.1", "protocol": "socks"}]})",
                    LocalProxyKind::kSocks, 10808},
        InboundCase{"HttpOnlyPortBeforeProtocol",
                    R"({"inbounds": [{"port": 10809, "listen": "127.0.0.1", "protocol": "http", "tag": "h"}]})",
                    LocalProxyKind::kHttp, 10809},
        InboundCase{"CommentedOutSocksAboveAnHttp",
                    "{\"inbounds\": [\n  // {\"port\": 1080, \"protocol\": \"socks\"},\n"
                    "  /* {\"protocol\": \"socks\", \"port\": 1081}, */\n"
                    "  {\"port\": 10809, \"protocol\": \"http\" /* \"port\": 1 */}]}",
                    LocalProxyKind::kHttp, 10809},
        InboundCase{"SocksWinsOverAnEarlierHttp",
                    R"({"inbounds": [{"port": 1, "protocol": "http"}, {"protocol": "socks", "port": 2}]})",
                    LocalProxyKind::kSocks, 2},
        InboundCase{"HttpAfterADokodemo",
                    R"({"inbounds": [{"port": 53, "protocol": "dokodemo-door"}, {"protocol": "http", "port": 8080}]})",
                    LocalProxyKind::kHttp, 8080},
        InboundCase{"HttpPortZeroIsNoListener", R"({"inbounds": [{"port": 0, "protocol": "http"}]})", std::nullopt, 0},
        InboundCase{"OnlyADokodemo", R"({"inbounds": [{"port": 53, "protocol": "dokodemo-door"}]})", std::nullopt, 0},
        InboundCase{"HttpOutboundIsNoInbound",
                    R"({"inbounds": [{"port": 53, "protocol": "dokodemo-door"}],
                        "outbounds": [{"protocol": "http", "settings": {"servers": [{"port": 3128}]}}]})",
                    std::nullopt, 0},
        InboundCase{"HttpWordInsideSettingsIsNoProtocol",
                    R"({"inbounds": [{"port": 53, "protocol": "dokodemo-door", "settings": {"protocol": "http"}}]})",
                    std::nullopt, 0},
        InboundCase{"NoInbounds", R"({"outbounds": [{"protocol": "freedom"}]})", std::nullopt, 0}),
    [](const ::testing::TestParamInfo<InboundCase>& p) { return std::string(p.param.name); });

TEST(LocalInbound, ServerTextNamesTheKind) {
  // Only the SOCKS kind gets the "socks=" prefix; the HTTP kind is a bare host:port.
  EXPECT_EQ(ProxyServerText("localhost", 10808, LocalProxyKind::kSocks), "socks=localhost:10808");
  // An HTTP inbound serves every scheme: https goes through CONNECT.
  EXPECT_EQ(ProxyServerText("localhost", 10809, LocalProxyKind::kHttp), "localhost:10809");
}

// One row: a configuration text, the text expected after LimitApiToStats, and whether a change
// should be reported.
struct ApiCase {
  const char* name;
  std::string text;
  std::string expected;
  bool changed;
};

class StatsOnlyApi : public ::testing::TestWithParam<ApiCase> {};

TEST_P(StatsOnlyApi, LeavesOnlyTheStatisticsService) {
  const ApiCase& c = GetParam();
  std::string text = c.text;
  // The call rewrites the text in place and reports whether anything changed; rows where the list
  // is already StatsService only, or the api member is nested, expect false and the text
  // unchanged.
  EXPECT_EQ(LimitApiToStats(text), c.changed);
  EXPECT_EQ(text, c.expected);
  // Every rewrite must keep brackets balanced, including rows with brackets inside strings or
  // comments.
  EXPECT_TRUE(IsBalancedJson(text));
}

// Rows cover keys in any case, every top-level api member rewritten even when repeated, a nested
// api left alone, comments before the list and after the member kept while a comment inside the
// list goes with it, and brackets inside quoted names not ending the list.
INSTANTIATE_TEST_SUITE_P(
    Table, StatsOnlyApi,
    ::testing::Values(
        ApiCase{"UsersOwnHandlerService",
                R"({"api": {"tag": "api", "services": ["HandlerService", "StatsService"]}, "stats": {}})",
                R"({"api": {"tag": "api", "services": ["StatsService"]}, "stats": {}})", true},
        ApiCase{"KeysInAnyCase", R"({"API": {"Services": [ "HandlerService" ,"LoggerService"]}})",
                R"({"API": {"Services": ["StatsService"]}})", true},
        ApiCase{"EverySuchMemberTheCoreMightRead",
                R"({"api": {"services": ["HandlerService"]}, "log": {}, "api": {"services": []}})",
                R"({"api": {"services": ["StatsService"]}, "log": {}, "api": {"services": ["StatsService"]}})", true},
        ApiCase{"AlreadyStatsOnly", R"({"api": {"services": ["StatsService"]}})",
                R"({"api": {"services": ["StatsService"]}})", false},
        ApiCase{"NestedApiIsNotTheCoresApi",
                R"({"routing": {"api": {"services": ["HandlerService"]}}})",
                R"({"routing": {"api": {"services": ["HandlerService"]}}})", false},
        ApiCase{"CommentsAroundTheList",
                "{\"api\": {/* \"services\": [] */ \"services\": [\"HandlerService\" /* ] */]} // \"api\"\n}",
                "{\"api\": {/* \"services\": [] */ \"services\": [\"StatsService\"]} // \"api\"\n}", true},
        ApiCase{"BracketsInsideStringsOfTheList", R"({"api": {"services": ["Handler]Service", "[x"]}})",
                R"({"api": {"services": ["StatsService"]}})", true}),
    [](const ::testing::TestParamInfo<ApiCase>& p) { return std::string(p.param.name); });

// With no third argument InsertApiMember lists all three services; with kStatsOnly it lists
// StatsService alone.
TEST(StatsOnlyApi, InsertedMemberListsOnlyStatistics) {
  std::string all = "{\"log\": {}}";
  std::string stats = all;
  ASSERT_TRUE(InsertApiMember(all, 10085));
  ASSERT_TRUE(InsertApiMember(stats, 10085, ApiServices::kStatsOnly));
  EXPECT_NE(all.find(R"("services": ["HandlerService", "StatsService", "LoggerService"])"), std::string::npos) << all;
  EXPECT_NE(stats.find(R"("services": ["StatsService"])"), std::string::npos) << stats;
  EXPECT_EQ(stats.find("HandlerService"), std::string::npos) << stats;
  EXPECT_EQ(ApiAddressFromText(stats), std::optional<std::string>("127.0.0.1:10085"));
}

}  // namespace
}  // namespace corvane
