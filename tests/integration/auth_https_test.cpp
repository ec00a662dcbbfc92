// The authentication request over HTTPS: the service's certificate and host
// name are checked against `ca_bundle` (a CA this test makes); the host
// override sends the request to fake-auth on 127.0.0.1 while the URL, SNI
// and the certificate check keep the service's name.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/services/auth.h"
#include "engine/services/service_request.h"
#include "support/fake_service_process.h"
#include "support/openssl_fixture.h"

namespace {

constexpr const char* kHost = "auth.vesko.invalid";

TEST(AuthHttps, CertificateCheckedAgainstTheBundle) {
  curl_global_init(CURL_GLOBAL_ALL);
  char tmpl[] = "/tmp/vesko-auth-tls-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_TRUE(test_support::make_test_certificates(dir, kHost));
  FakeService svc("auth", {"--tls-cert=" + dir + "/srv.pem", "--tls-key=" + dir + "/srv.key"});
  ASSERT_TRUE(svc.ok());
  service_set_host_override(kHost, "127.0.0.1");
  const std::string url = "https://" + std::string(kHost) + ":" + std::to_string(svc.port()) + "/auth";
  struct Case {
    const char* bundle;
    int result;
    int detail;
  } cases[] = {
      {"/ca.pem", 0, 0},
      {"/other.pem", -203, CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const auto& c : cases) {
    service_set_ca_bundle(dir + c.bundle);
    PAUTH a;
    a.init();
    auth_assign_text(a.url, url);
    a.set_username("u");
    a.set_password("p");
    EXPECT_EQ(a.authenticate(0, 0), c.result) << c.bundle;
    if (c.result != 0) { EXPECT_EQ(a.detail, c.detail) << c.bundle; }
    a.release();
  }
  service_set_ca_bundle("");
  service_clear_host_overrides();
  svc.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
