// The broker over HTTPS ("https://<host>/v1/<method>", port 443) verifies
// the broker's certificate and host name against `ca_bundle`, also when the
// host-override map points the name at a fixed address. The broker runs with
// a certificate this test makes, on port 443 of the loopback interface of a
// network namespace the test creates (root only). Behind an HTTP/2 front
// (nginx), which hands the reply's header names over in lower case, a
// deflated reply is still recognised and opened.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/settings.h"
#include "engine/services/broker.h"
#include "engine/window/channel.h"
#include "support/fake_broker_process.h"
#include "support/openssl_fixture.h"

namespace {

constexpr const char* kHost = "broker.vesko.invalid";

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// One new_channel over HTTPS; the channel afterwards.
struct Outcome {
  bool stopped;
  int32_t stop_code, stop_detail;
  uint32_t channel_id;
};
Outcome register_station(const char* host, uint32_t https = kBrokerHttpsNoPort, uint16_t port = 0) {
  auto local = std::make_unique<PLOCAL>();
  auto ch = std::make_unique<PCHANNEL>();
  uint8_t id[8] = {0x42, 1, 2, 3, 4, 5, 6, 7};
  memcpy(local->peer_id, id, 8);
  test_support::openssl_session_key(id, local->session_key);
  local->flags = kLocalOrigin;
  ch->local = local.get();
  ch->role = kRoleOrigin;
  snprintf(ch->broker_host, sizeof ch->broker_host, "%s", host);
  ch->broker_https = https;
  ch->broker_port = htons(port);
  peer_identity_fill(ch.get(), nullptr, 0);
  PREQUEST req;
  req.kind = BROKER_NEW_CHANNEL;
  req.timeout_ms = 8000;
  broker_send(ch.get(), &req);
  while (req.easy) {
    broker_poll(ch.get(), &req);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {ch->stopped != 0, ch->stop_code, ch->stop_detail, ch->channel_id};
}

// Runs in a child inside its own network namespace; the exit code names the
// first check that failed.
int in_namespace(const std::string& dir) {
  if (unshare(CLONE_NEWNET) != 0) return 10;
  if (!sh("ip link set lo up")) return 11;
  FakeBroker fb({"--port=443", "--tls-cert=" + dir + "/srv.pem", "--tls-key=" + dir + "/srv.key"});
  if (!fb.ok() || fb.port() != 443) return 12;
  clock_init();
  service_set_host_override(kHost, "127.0.0.1");
  service_set_host_override("other.vesko.invalid", "127.0.0.1");

  service_set_ca_bundle(dir + "/ca.pem");
  Outcome good = register_station(kHost);
  if (good.stopped || good.channel_id == 0) return 13;

  service_set_ca_bundle(dir + "/other.pem");  // a CA that did not sign it
  Outcome untrusted = register_station(kHost);
  if (!untrusted.stopped || untrusted.stop_code != -113 || untrusted.stop_detail != CURLE_PEER_FAILED_VERIFICATION)
    return 14;

  service_set_ca_bundle(dir + "/ca.pem");
  Outcome wrong_name = register_station("other.vesko.invalid");  // same address, another name
  if (!wrong_name.stopped || wrong_name.stop_detail != CURLE_PEER_FAILED_VERIFICATION) return 15;
  fb.stop();

  // An https:// address with a port of its own: the same checks on that port.
  FakeBroker on_port({"--port=8443", "--tls-cert=" + dir + "/srv.pem", "--tls-key=" + dir + "/srv.key"});
  if (!on_port.ok() || on_port.port() != 8443) return 20;
  Outcome port_good = register_station(kHost, kBrokerHttpsOnPort, 8443);
  if (port_good.stopped || port_good.channel_id == 0) return 21;
  service_set_ca_bundle(dir + "/other.pem");
  Outcome port_untrusted = register_station(kHost, kBrokerHttpsOnPort, 8443);
  service_set_ca_bundle(dir + "/ca.pem");
  if (!port_untrusted.stopped || port_untrusted.stop_detail != CURLE_PEER_FAILED_VERIFICATION) return 22;
  Outcome plain_to_tls = register_station(kHost, 0, 8443);  // plain HTTP gets no registration
  if (!plain_to_tls.stopped && plain_to_tls.channel_id != 0) return 23;
  on_port.stop();

  // HTTP/2: nginx terminates TLS on 127.0.0.2:443 (the name now maps there)
  // and passes requests to a broker that deflates its replies.
  if (std::system("command -v nginx >/dev/null") != 0) return 0;
  FakeBroker plain({"--deflate=1"});
  if (!plain.ok()) return 16;
  std::string conf = dir + "/nginx.conf";
  FILE* f = fopen(conf.c_str(), "w");
  if (!f) return 16;
  fprintf(f,
          "daemon off; master_process off; pid %s/nginx.pid; error_log %s/error.log;\n"
          "events {}\n"
          "http { access_log %s/access.log; client_body_temp_path %s/body; proxy_temp_path %s/proxy;\n"
          "  fastcgi_temp_path %s/fcgi; uwsgi_temp_path %s/uwsgi; scgi_temp_path %s/scgi;\n"
          "  server { listen 127.0.0.2:443 ssl http2; server_name %s;\n"
          "    ssl_certificate %s/srv.pem; ssl_certificate_key %s/srv.key;\n"
          "    location / { proxy_pass http://127.0.0.1:%d; proxy_http_version 1.1; } } }\n",
          dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(),
          dir.c_str(), kHost, dir.c_str(), dir.c_str(), plain.port());
  fclose(f);
  pid_t nginx = fork();
  if (nginx == 0) {
    execlp("nginx", "nginx", "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c", conf.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    a.sin_addr.s_addr = inet_addr("127.0.0.2");
    up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int result = 0;
  if (!up) {
    result = 17;
    std::system(("cat " + dir + "/error.log >&2").c_str());
  } else {
    service_set_host_override(kHost, "127.0.0.2");
    Outcome h2 = register_station(kHost);
    std::string log;
    if (FILE* l = fopen((dir + "/access.log").c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, l)) > 0) log.append(buf, n);
      fclose(l);
    }
    if (h2.stopped || h2.channel_id == 0) result = 18;
    else if (log.find("HTTP/2.0") == std::string::npos) result = 19;
  }
  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  return result;
}

TEST(BrokerHttps, VerifiesTheCertificateAgainstTheCaBundle) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (std::system("command -v openssl >/dev/null && command -v ip >/dev/null") != 0)
    GTEST_SKIP() << "needs the openssl and ip tools";
  std::string dir = std::filesystem::temp_directory_path() / ("vesko-https-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(test_support::make_test_certificates(dir, kHost));
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(in_namespace(dir));
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  if (code == 10) GTEST_SKIP() << "network namespaces are not available here";
  EXPECT_EQ(code, 0) << "11 lo down, 12 broker not on 443, 13 trusted broker refused, "
                        "14 untrusted certificate accepted, 15 wrong host name accepted, "
                        "16 plain broker not started, 17 nginx not listening, "
                        "18 deflated reply over HTTP/2 not opened, 19 not HTTP/2, "
                        "20 broker not on 8443, 21 https:// with a port refused, "
                        "22 untrusted certificate accepted on a port, 23 plain HTTP registered";
}

}  // namespace
