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

#include "engine/auth.h"
#include "engine/service_request.h"
#include "support/fake_service_process.h"

namespace {

constexpr const char* kHost = "auth.vesko.invalid";

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

bool make_certificates(const std::string& dir) {
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  return sh("cd " + dir + " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=vesko-auth-ca 2>/dev/null") &&
         sh("cd " + dir + " && openssl req -x509" + ec + "-keyout other.key -out other.pem -days 2 -subj /CN=other-ca 2>/dev/null") &&
         sh("cd " + dir + " && openssl req" + ec + "-keyout srv.key -out srv.csr -subj /CN=" + kHost + " 2>/dev/null") &&
         sh("cd " + dir + " && printf 'subjectAltName=DNS:" + kHost + "\\n' > ext.cnf && openssl x509 -req -in srv.csr -CA ca.pem " +
            "-CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf 2>/dev/null");
}

TEST(AuthHttps, CertificateCheckedAgainstTheBundle) {
  curl_global_init(CURL_GLOBAL_ALL);
  char tmpl[] = "/tmp/vesko-auth-tls-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_TRUE(make_certificates(dir));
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
