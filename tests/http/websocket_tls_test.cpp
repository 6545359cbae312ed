// wss connections check both the certificate's issuer and its name. The
// certificates are made for each run: a test root, which the program
// trusts through SSL_CERT_FILE (read when the TLS context is first built,
// so it is set before any test runs), and leaves signed by it or by
// nobody.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "http/websocket.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_fake.hpp"

namespace quil::http::tls_test {
namespace {

using quil::testing::WsFakeServer;
using quil::testing::WsFakeSession;
using quil::testing::WsFakeTls;

class TestCertificates : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<quil::testing::TempDir>();
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    make("root", key + " -subj /CN=Quil-Test-Root");
    const std::string by_root = " -CA " + file("root.crt") + " -CAkey " + file("root.key");
    make("loopback", key + " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1" + by_root);
    make("other-name", key + " -subj /CN=other.example -addext subjectAltName=DNS:other.example" + by_root);
    make("unknown-issuer", key + " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1");
    ::setenv("SSL_CERT_FILE", file("root.crt").c_str(), 1);
  }

  static std::string file(const std::string& name) { return (dir()->path() / name).string(); }
  static WsFakeTls tls(const std::string& name) { return {file(name + ".crt"), file(name + ".key")}; }

 private:
  static const quil::testing::TempDir* dir() { return dir_.get(); }

  void make(const std::string& name, const std::string& options) {
    const std::string command = "openssl req -x509 " + options + " -keyout " + file(name + ".key") + " -out " +
                                file(name + ".crt") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  static inline std::unique_ptr<quil::testing::TempDir> dir_;
};

[[maybe_unused]] auto* const kCertificates = ::testing::AddGlobalTestEnvironment(new TestCertificates);

TEST(WebSocketTls, TheCertificatesIssuerAndNameAreBothChecked) {
  struct Case {
    std::string certificate;
    bool connects;
  };
  // The first row shows the fake and the trust set-up work, so a refusal
  // in the others is the check's and not a broken server's.
  const std::vector<Case> cases = {
      {"loopback", true},
      {"other-name", false},      // trusted issuer, another host name
      {"unknown-issuer", false},  // the right name, signed by nobody trusted
  };
  for (const auto& c : cases) {
    WsFakeServer fake([](WsFakeSession& s) { s.send_text("hello over tls"); }, {}, TestCertificates::tls(c.certificate));
    auto ws = WebSocket::connect(fake.url() + "/v1/stream", {{"xi-api-key", "sk-secret"}},
                                 WsOptions{.handshake_timeout = std::chrono::seconds(5)});
    EXPECT_EQ(ws.has_value(), c.connects) << c.certificate << ": " << (ws ? "" : ws.error());
    if (ws) {
      auto message = (*ws)->read();
      ASSERT_TRUE(message.has_value()) << c.certificate;
      EXPECT_EQ(message->data, "hello over tls");
    } else {
      EXPECT_EQ(fake.upgrade(0).target, "") << c.certificate << ": the upgrade and its key were sent";
    }
  }
}

}  // namespace
}  // namespace quil::http::tls_test
