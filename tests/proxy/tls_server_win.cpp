/*
 * Provides a test TLS server that never runs: Available() reports false and the constructor
 * ignores its path.
 */
#include "tests/proxy/tls_server.h"

namespace corvane::testing {

struct TestTlsServer::State {};

bool TestTlsServer::Available() { return false; }
TestTlsServer::TestTlsServer(const std::filesystem::path&) {}
TestTlsServer::~TestTlsServer() = default;

}  // namespace corvane::testing
