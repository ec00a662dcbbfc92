// fake-cache_broker: a test cache broker answering the cache-list request.
//
// POST on any path checks the request heads ("Content-Type:
// application/vnd.qvbrk", a 16-hex-digit "X-Message-Seed", "Accept-Encoding:
// deflate") and that the body is a whole number of 8-byte blocks (else 400),
// then answers by mode:
//   plain   200, the --reply text as is, no seed head
//   fail    500
//   slow    waits 7 s, then as plain
// GET /_count gives the number of accepted requests, GET /_seed the last seed
// and GET /_body the last body in hex.
//
// usage: fake-cache_broker [--mode=NAME] [--reply=TEXT]
// The first line on standard output is "PORT <n>". Stops on SIGTERM.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "httplib_setup.h"

namespace {

httplib::Server* g_server = nullptr;
std::atomic<int> g_count{0};
std::mutex g_mutex;
std::string g_seed, g_body;

void on_signal(int) {
  if (g_server) g_server->stop();
}

bool is_hex16(const std::string& s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "plain";
  std::string reply = "{\"result\":\"success\",\"caches\":[]}";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--mode=", 0) == 0) mode = a.substr(7);
    if (a.rfind("--reply=", 0) == 0) reply = a.substr(8);
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  httplib::Server server;
  g_server = &server;
  server.Get("/_count", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(g_count.load()), "text/plain");
  });
  server.Get("/_seed", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(g_mutex);
    res.set_content(g_seed, "text/plain");
  });
  server.Get("/_body", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(g_mutex);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : g_body) {
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
    res.set_content(out, "text/plain");
  });
  server.Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string seed = req.get_header_value("X-Message-Seed");
    if (req.get_header_value("Content-Type") != "application/vnd.qvbrk" || !is_hex16(seed) ||
        req.get_header_value("Accept-Encoding") != "deflate" || req.body.empty() ||
        req.body.size() % 8 != 0) {
      res.status = 400;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_seed = seed;
      g_body = req.body;
    }
    g_count++;
    // The client keeps its handle: close so that a stop does not wait on it.
    res.set_header("Connection", "close");
    if (mode == "fail") {
      res.status = 500;
      return;
    }
    if (mode == "slow") std::this_thread::sleep_for(std::chrono::seconds(7));
    res.set_content(reply, "application/json");
  });
  const int bound = server.bind_to_any_port("127.0.0.1");
  printf("PORT %d\n", bound);
  fflush(stdout);
  server.listen_after_bind();
  return 0;
}
