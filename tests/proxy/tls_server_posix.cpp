/*
 * Runs a loopback HTTPS server for tests. It generates P-256 keys, a self-signed CA and a server
 * certificate signed by that CA, and writes the CA as PEM for clients to trust. One background
 * thread accepts connections one at a time. For each it completes the TLS handshake, reads request
 * headers, answers 404 and counts the request. The destructor sets the stop flag, wakes the
 * blocked accept by connecting, then joins the thread.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "tests/proxy/tls_server.h"
#include "tests/standins/standin_os.h"

namespace corvane::testing {

namespace {

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer context lets extensions that refer to the issuer resolve. An unknown name or bad
  // value throws.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!extension) throw std::runtime_error("certificate extension");
  // The certificate keeps its own copy, so the local extension is freed.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// issuer == nullptr: self-signed.
X509* MakeCertificate(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* commonName, long serial) {
  X509* cert = X509_new();
  // 2 is the zero-based X.509 version field, i.e. v3, needed for extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour back to a day ahead, so small clock differences cannot make it not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* extensionIssuer = issuer ? issuer : cert;
  if (!issuer) {
    // CA:TRUE with keyCertSign lets the server certificate chain to this one.
    AddExtension(cert, extensionIssuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, extensionIssuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, extensionIssuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, extensionIssuer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    AddExtension(cert, extensionIssuer, NID_ext_key_usage, "serverAuth");
  }
  // signer is the CA key for both certificates.
  if (X509_sign(cert, signer, EVP_sha256()) == 0) throw std::runtime_error("certificate signature");
  return cert;
}

}  // namespace

// Raw OpenSSL handles freed in the destructor; OpenSSL's free functions accept null, so a partly
// built state is freed without fault.
struct TestTlsServer::State {
  EVP_PKEY* caKey = nullptr;
  EVP_PKEY* serverKey = nullptr;
  X509* ca = nullptr;
  X509* server = nullptr;
  SSL_CTX* ctx = nullptr;
  standin::Socket listener = standin::kNoSocket;
  std::atomic<bool> stop{false};
  std::thread acceptThread;

  ~State() {
    SSL_CTX_free(ctx);
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(serverKey);
    EVP_PKEY_free(caKey);
  }
};

bool TestTlsServer::Available() { return true; }

TestTlsServer::TestTlsServer(const std::filesystem::path& caFile) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.caKey = EVP_EC_gen("P-256");
  s.serverKey = EVP_EC_gen("P-256");
  if (!s.caKey || !s.serverKey) throw std::runtime_error("key generation");
  s.ca = MakeCertificate(s.caKey, s.caKey, nullptr, "Corvane Test CA", 1);
  s.server = MakeCertificate(s.serverKey, s.caKey, s.ca, "localhost", 2);
  FILE* out = std::fopen(caFile.string().c_str(), "wb");
  if (!out) throw std::runtime_error("CA file");
  PEM_write_X509(out, s.ca);
  std::fclose(out);

  s.ctx = SSL_CTX_new(TLS_server_method());
  if (!s.ctx || SSL_CTX_use_certificate(s.ctx, s.server) != 1 || SSL_CTX_use_PrivateKey(s.ctx, s.serverKey) != 1)
    throw std::runtime_error("server context");
  standin::NetInit();
  // Port 0 has the OS choose a free port, which is read back into port_.
  s.listener = standin::ListenTcp("127.0.0.1", 0);
  port_ = standin::LocalPort(s.listener);
  s.acceptThread = std::thread([this] {
    State& st = *state_;
    for (;;) {
      const standin::Socket client = standin::AcceptTcp(st.listener);
      // The destructor's wake-up connection arrives with stop already set, so the thread closes it
      // and returns.
      if (client == standin::kNoSocket || st.stop) {
        standin::CloseSocket(client);
        return;
      }
      SSL* ssl = SSL_new(st.ctx);
      SSL_set_fd(ssl, static_cast<int>(client));
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buffer[2048];
        // Reads until the blank line ending the headers; any body is ignored. A close or error
        // breaks out early.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        if (request.find("\r\n\r\n") != std::string::npos) {
          // Counted only when the whole header arrived.
          ++requests_;
          const std::string response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
          SSL_write(ssl, response.data(), static_cast<int>(response.size()));
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      // Empties this thread's OpenSSL error queue, so a failed handshake leaves nothing for the
      // next connection.
      ERR_clear_error();
      standin::CloseSocket(client);
    }
  });
}

TestTlsServer::~TestTlsServer() {
  // stop is set before the wake-up connection, so the accept loop sees it once accept returns.
  state_->stop = true;
  standin::CloseSocket(standin::ConnectTcp("127.0.0.1", port_));
  state_->acceptThread.join();
  // The listener is closed only after the thread has stopped using it.
  standin::CloseSocket(state_->listener);
}

}  // namespace corvane::testing
