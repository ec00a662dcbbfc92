// fake-auth: a test authentication service.
//
// POST /auth answers by the current mode; every request's body and
// Content-Type are kept and listed at GET /_last (body, a tab, the type).
// POST /_mode with a mode name switches the mode.
//   ok          200 {"result_code":"0","keys":{"user_id":"1a","peer_id":"ff00","session_key":"0011223344556677"}}
//   code-int    200 {"code":0,"keys":{...}}
//   refused     200 {"result_code":"0","code":"-1","keys":{...}}
//   status-401  401
//   notjson     200 "hello"
//   array       200 [1,2]
//   longkey     200 a session_key of 17 digits
//   nokeys      200 {"result_code":"0"}
//   slow        the ok answer after 9 s
//
// usage: fake-auth [--port=N] [--mode=NAME] [--tls-cert=PEM --tls-key=PEM]
// The first line on standard output is "PORT <n>". Stops on SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "httplib_setup.h"

namespace {

std::mutex g_mutex;
std::string g_mode = "ok";
std::string g_last;
httplib::Server* g_server = nullptr;

void on_signal(int) {
  if (g_server) g_server->stop();
}

const char* kKeys = R"("keys":{"user_id":"1a","peer_id":"ff00","session_key":"0011223344556677"})";

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string cert, key;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--port=", 0) == 0) port = atoi(a.c_str() + 7);
    else if (a.rfind("--mode=", 0) == 0) g_mode = a.substr(7);
    else if (a.rfind("--tls-cert=", 0) == 0) cert = a.substr(11);
    else if (a.rfind("--tls-key=", 0) == 0) key = a.substr(10);
    else {
      fprintf(stderr, "fake-auth: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  std::unique_ptr<httplib::Server> server;
  if (!cert.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!tls->is_valid()) {
      fprintf(stderr, "fake-auth: cannot load the certificate\n");
      return 1;
    }
    server = std::move(tls);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  g_server = server.get();
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  server->Post("/auth", [](const httplib::Request& req, httplib::Response& res) {
    std::string mode;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_last = req.body + "\t" + req.get_header_value("Content-Type");
      mode = g_mode;
    }
    const std::string keys = kKeys;
    if (mode == "slow") std::this_thread::sleep_for(std::chrono::seconds(9));
    if (mode == "ok" || mode == "slow") res.set_content("{\"result_code\":\"0\"," + keys + "}", "application/json");
    else if (mode == "code-int") res.set_content("{\"code\":0," + keys + "}", "application/json");
    else if (mode == "refused") res.set_content("{\"result_code\":\"0\",\"code\":\"-1\"," + keys + "}", "application/json");
    else if (mode == "status-401") res.status = 401;
    else if (mode == "notjson") res.set_content("hello", "text/plain");
    else if (mode == "array") res.set_content("[1,2]", "application/json");
    else if (mode == "longkey")
      res.set_content(R"({"result_code":"0","keys":{"user_id":"1","peer_id":"2","session_key":"00112233445566778"}})",
                      "application/json");
    else if (mode == "nokeys") res.set_content(R"({"result_code":"0"})", "application/json");
    else res.status = 500;
  });
  server->Get("/_last", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(g_mutex);
    res.set_content(g_last, "text/plain");
  });
  server->Post("/_mode", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_mode = req.body;
    res.set_content("ok\n", "text/plain");
  });
  const int bound = port > 0 ? (server->bind_to_port("127.0.0.1", port) ? port : -1)
                             : server->bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    fprintf(stderr, "fake-auth: cannot bind\n");
    return 1;
  }
  printf("PORT %d\n", bound);
  fflush(stdout);
  server->listen_after_bind();
  return 0;
}
